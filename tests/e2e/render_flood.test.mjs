// The test render in the real window at the edges: a renderer that floods
// its output while the user clicks a tab and "Stop Render" with the real
// pointer, and a page reloaded during a render that starts one of its own
// and is then closed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Tool, makeSandbox } from './lib/tool.mjs';
import {
  PageUser,
  byText,
  until,
  setScene,
  processesOf,
  realRenderer,
  installSceneSwitch,
  latestBlock,
} from './lib/page_ui.mjs';
import { haveXdotool, ownDisplay, pagePoint, Pointer, elementByText } from './lib/display.mjs';

const MESSAGE = '.render-status-area .status-message';
const RUN = '.render-button.start';
// Bounds for waits on other processes, generous for a loaded machine.
const LONG = 60000;
const RELOADED = "window.__left === undefined && document.readyState === 'complete' && !!window.__VIDURUZ__";
const skip = !haveXdotool && 'xdotool is not installed';

async function startTool(extraEnv = {}) {
  const sandbox = makeSandbox();
  installSceneSwitch(sandbox);
  const tool = await Tool.start({ sandbox, extraEnv });
  const user = new PageUser(tool);
  await user.waitForText('.status-area .status-message', /^Select an application/);
  return { sandbox, tool, user };
}

test('under a flood of progress lines the window takes a real tab click and "Stop Render" while the renderer floods', { skip }, async () => {
  const display = await ownDisplay();
  const { sandbox, tool, user } = await startTool({ DISPLAY: display.name });
  const pointer = new Pointer(display.name, tool);
  try {
    // 50,000 lines a second for far longer than the test.
    const blocks = 100000000;
    setScene(sandbox, '2025.1', `out Lumivex Commandline Renderer - Application start\nout License acquired\nout Rendering Phase: Main Render\nblocks ${blocks} 50000\nhang\n`);
    const renderer = realRenderer(sandbox, '2025.1');
    const logsTab = await pagePoint(tool, elementByText('button', 'Logs & Troubleshooting'));
    const renderTab = await pagePoint(tool, elementByText('button', 'Commandline Test'));
    pointer.click(renderTab);
    await user.find(RUN);
    pointer.click(await pagePoint(tool, `document.querySelector('${RUN}')`));
    await until(() => latestBlock(tool) > 20000, 'the flood to be under way', LONG);

    // The other tab shows while the renderer still floods.
    pointer.click(logsTab);
    await tool.waitFor("!!document.querySelector('#pref-reset-toggle') && !document.querySelector('.render-button')", LONG);
    const atTab = latestBlock(tool);
    assert.ok(atTab < blocks, `the flood had ended: ${atTab}`);
    assert.equal(processesOf(renderer).length, 1);

    // Back: the progress line shows the render's blocks and moves on.
    pointer.click(renderTab);
    const shownBlock = async () => {
      const m = /^Rendering block (\d+) of 100000000 \(\d+%\)$/.exec(await user.text(MESSAGE));
      return m && Number(m[1]);
    };
    const first = await until(shownBlock, 'a block in the progress line', LONG);
    await until(async () => (await shownBlock()) > first, 'the progress line to move on', LONG);

    pointer.click(await pagePoint(tool, "document.querySelector('.stop-render-button')"));
    await until(() => tool.stdoutTail().includes('[INFO] Stop render command received'), 'the stop to reach the host', LONG);
    await user.waitForText(MESSAGE, 'Error: Render stopped by user request.', LONG);
    await until(() => processesOf(renderer).length === 0, 'the renderer to end', LONG);
    assert.ok(latestBlock(tool) < blocks);
  } finally {
    pointer.stop();
    await tool.stop();
    display.stop();
  }
});

test("after a reload during a render, that render's progress reaches no later page, and the close ends both renderers", async () => {
  const { sandbox, tool, user } = await startTool();
  // The earlier render goes on slowly; the later one's 8 blocks are quick.
  setScene(sandbox, '2025.1', 'out Lumivex Commandline Renderer - Application start\nout License acquired\nout Rendering Phase: Main Render\nblocks 30000 20\nhang\n');
  const renderer = realRenderer(sandbox, '2025.1');
  await user.click(byText('button', 'Commandline Test'));
  await user.click(RUN);
  await user.waitForText(MESSAGE, /^Rendering block \d+ of 30000/, LONG);

  await tool.exec('window.__left = true; location.reload()');
  await tool.waitFor(RELOADED, LONG);
  await user.waitForText('.status-area .status-message', /^Select an application/);
  // A listener of the new page's own, beside the page's.
  await tool.execAsync(
    `window.__got = [];
     window.__VIDURUZ__.listen('render_progress', (e) => window.__got.push(e.payload)).then(() => done(true));`,
  );
  const since = latestBlock(tool, 30000);
  await until(() => latestBlock(tool, 30000) > since + 5, 'the earlier render to go on', LONG);

  setScene(sandbox, '2025.1', 'out Lumivex Commandline Renderer - Application start\nout License acquired\nout Rendering Phase: Main Render\nblocks 8 4\nhang\n');
  await user.click(byText('button', 'Commandline Test'));
  await user.recordTexts(MESSAGE);
  await user.click(RUN);
  await user.waitForText(MESSAGE, 'Rendering block 8 of 8 (100%)', LONG);
  assert.equal(processesOf(renderer).length, 2);

  const got = await tool.exec('return window.__got');
  assert.deepEqual(got.filter((t) => / of 30000/.test(t)), [], JSON.stringify(got));
  assert.ok(got.includes('Rendering block 8 of 8 (100%)'), JSON.stringify(got));
  const shown = await user.seenTexts(MESSAGE);
  assert.deepEqual(shown.filter((t) => / of 30000/.test(t)), [], JSON.stringify(shown));

  try {
    assert.equal(await tool.closeWindow(), 0, tool.stderrText());
    const ended = tool.stdoutLines().filter((l) => l.startsWith('[INFO] Terminating active render process with ID: '));
    assert.equal(ended.length, 2, ended.join('\n'));
    await until(() => processesOf(renderer).length === 0, 'both renderers to end', LONG);
  } finally {
    await tool.stop();
  }
});
