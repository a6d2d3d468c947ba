// The "Commandline Test" tab in the real window, with the renderer stand-in:
// a bundled render, a stop, a licence error and the two licence buttons.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  byText,
  until,
  readCalls,
  setScene,
  rendererCalls,
  processesOf,
  realRenderer,
  HANGING_SCENE,
  LICENCE_SCENE,
  startWithSceneSwitch,
} from './lib/page_ui.mjs';

const STATUS = '.render-status-area .status-container';
const ICON = '.render-status-area .status-icon';
const MESSAGE = '.render-status-area .status-message';
const RUN = '.render-button.start';

let tool;
let user;
let sandbox;
before(async () => {
  ({ sandbox, tool, user } = await startWithSceneSwitch());
  await user.click(byText('button', 'Commandline Test'));
});
after(async () => {
  await tool?.stop();
});

const testFolder = () => path.join(sandbox.env.USERPROFILE, 'Desktop', 'Varnix Viduruz Commandline Test (demo)');

// From now on, each status text shown together with whether "Run Test" was disabled then.
async function recordRunState() {
  await tool.exec(
    `const seen = (window.__runState = []);
     const note = () => {
       const message = document.querySelector(arguments[0]);
       const run = document.querySelector(arguments[1]);
       if (message && run) seen.push([message.innerText.trim(), run.disabled]);
     };
     new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });`,
    [MESSAGE, RUN],
  );
}
// Whether "Run Test" was disabled each time `text` was shown (at least once).
async function runDisabledWhile(text) {
  const states = (await tool.exec('return window.__runState')).filter(([t]) => t === text).map(([, d]) => d);
  assert.ok(states.length > 0, `"${text}" was never shown`);
  return states.every(Boolean);
}

async function box() {
  const kind = (await user.classes(STATUS)).filter((c) => c !== 'status-container');
  const icon = (await user.count(ICON)) ? await user.text(ICON) : null;
  return { kind, icon, text: await user.text(MESSAGE) };
}

test('after the scan the tab offers the newest Lumivex with the bundled scene', async () => {
  assert.equal(await user.text('#version-select option:checked'), 'Commandline 2025.1');
  assert.equal(await user.selected({ using: 'xpath', value: "//label[normalize-space(.)='Bundled Test File']/input" }), true);
  assert.equal(await user.enabled('#file-path'), false);
  assert.equal(await user.enabled('.browse-button'), false);
  assert.equal(await user.enabled(RUN), true);
  assert.deepEqual(await box(), {
    kind: ['default'],
    icon: null,
    text: "Select a file option, then click the 'Run Test' button to begin testing.",
  });
});

test('a bundled test render shows its progress live, then the result box, whose "Desktop" button shows the folder', async () => {
  await user.recordTexts(MESSAGE);
  await user.click(RUN);
  await user.waitForText(RUN, 'Rendering...');
  assert.equal(await user.enabled(RUN), false);
  assert.equal(await user.count('.stop-render-button'), 1);

  const done =
    "Render completed successfully! An output folder named 'Varnix Viduruz Commandline Test (demo)' " +
    'has been saved to the Desktop. Please zip this folder and send it to Varnix Viduruz.';
  await user.waitForText(MESSAGE, done);
  assert.deepEqual(await box(), { kind: ['success'], icon: '✓', text: done });
  assert.equal(await user.text(RUN), 'Run Test');

  // Every text shown meanwhile is one the scene yields, in the scene's order, and several were shown.
  const progress = [
    'Preparing to render...',
    'Starting Lumivex commandline renderer...',
    'Initializing Commandline Renderer 2025.1',
    'Halvane renderer initialized',
    'License verified',
    'Loading project: varnix_viduruz_test_render.lvx',
    'Frame 1: Setting up render...',
    'Frame 1: Scanning scene objects...',
    'Frame 1: Processing materials...',
    'Frame 1: Preparing render data...',
    'Frame 1: Computing global illumination...',
    'Frame 1: Rendering image blocks...',
    'Rendering 640x360 image blocks...',
    ...[1, 2, 3, 4, 5, 6, 7, 8].map((b) => `Frame 1: Rendering block ${b} of 8 (${Math.floor((b * 100) / 8)}%)`),
    'Finalizing render...',
    'Render completed successfully!',
  ];
  const seen = await user.seenTexts(MESSAGE);
  const shown = seen.slice(seen.indexOf('Preparing to render...'), seen.indexOf(done));
  const order = shown.map((t) => progress.indexOf(t));
  assert.ok(!order.includes(-1), `unexpected progress text in ${JSON.stringify(shown)}`);
  assert.deepEqual([...order].sort((a, b) => a - b), order, JSON.stringify(shown));
  assert.ok(shown.length >= 4, `too few progress texts shown: ${JSON.stringify(shown)}`);
  assert.ok(shown.some((t) => /^Frame 1: Rendering block \d of 8/.test(t)), JSON.stringify(shown));

  assert.ok(fs.existsSync(path.join(testFolder(), 'Output', 'varnix_viduruz_test_render.png')));
  assert.ok(fs.existsSync(path.join(testFolder(), 'Commandline_2025.1_log.txt')));

  const explorer = path.join(sandbox.env.VVT_STANDIN_CALLS_DIR, 'explorer.calls');
  await user.click(byText('button', 'Desktop'));
  assert.deepEqual(await until(() => readCalls(explorer).at(-1), 'explorer to be started'), ['/select,', testFolder()]);
});

test('"Stop Render" ends a running render and the tab says it was stopped', async () => {
  setScene(sandbox, '2025.1', HANGING_SCENE);
  await user.click(RUN);
  await user.waitForText(MESSAGE, 'Frame 1: Rendering block 3 of 8 (37%)');
  assert.deepEqual((await box()).kind, ['progress']);
  const renderer = realRenderer(sandbox, '2025.1');
  assert.equal(processesOf(renderer).length, 1);

  await user.click(byText('button', 'Stop Render'));
  await user.waitForText(MESSAGE, 'Error: Render stopped by user request.');
  assert.deepEqual(await box(), { kind: ['error'], icon: '✗', text: 'Error: Render stopped by user request.' });
  assert.equal(await user.enabled(RUN), true);
  assert.equal(await user.count('.stop-render-button'), 0);
  await until(() => processesOf(renderer).length === 0, 'the renderer to end');
});

test('a licence error offers "Apply License", which opens the renderer for the licence choice', async () => {
  setScene(sandbox, '2025.1', LICENCE_SCENE);
  await user.click(RUN);
  const sentence =
    'The Commandline renderer has no usable license. Please choose a license method for the Commandline renderer, then run the test again.';
  await user.waitForText(MESSAGE, sentence);
  assert.deepEqual(await box(), { kind: ['error'], icon: '✗', text: sentence });
  assert.equal(await user.count('.license-suggestion .license-reset-suggestion'), 1);
  await until(() => processesOf(realRenderer(sandbox, '2025.1')).length === 0, 'the unlicensed renderer to be ended');
  setScene(sandbox, '2025.1', null);

  const opened = rendererCalls(sandbox, '2025.1').length;
  await user.recordTexts(MESSAGE);
  await recordRunState();
  await user.click(byText('button', 'Apply License'));
  const answer = 'Command line has been launched so you can choose a license method. Once complete, click Run Test to proceed.';
  await user.waitForText(MESSAGE, answer);
  assert.deepEqual(await box(), { kind: ['success'], icon: '✓', text: answer });
  assert.ok((await user.seenTexts(MESSAGE)).includes('Launching license selection...'));
  // Its taskkill would end a render started meanwhile.
  assert.equal(await runDisabledWhile('Launching license selection...'), true);
  assert.equal(await user.enabled(RUN), true);
  assert.equal(await user.count('.license-reset-suggestion'), 0);
  // The licence console: the renderer started without arguments.
  assert.deepEqual(rendererCalls(sandbox, '2025.1').slice(opened), [[]]);
});

test('"Reset License" opens the console when no licence is set, and deletes the licence file when one is', async () => {
  // 2025.2 has a renderer preference folder without a licence file; its console writes one.
  const prf = path.join(sandbox.env.APPDATA, 'Varnix', 'Varnix Lumivex 2025.2_E5F6_x', 'licensetype.prf');
  assert.ok(!fs.existsSync(prf));
  await user.click(byText('option', 'Commandline 2025.2'));
  assert.equal(await user.text('#version-select option:checked'), 'Commandline 2025.2');

  await user.click(byText('button', 'Reset License'));
  const none =
    "No license found for Commandline 2025.2. Command line has been launched so you can choose a license method. Once chosen, click 'Run Test' to proceed.";
  await user.waitForText(MESSAGE, none);
  assert.deepEqual(await box(), { kind: ['info'], icon: 'ℹ', text: none });
  // Opened once, by the host: the page does not open it again.
  assert.deepEqual(rendererCalls(sandbox, '2025.2'), [[]]);
  assert.ok(fs.existsSync(prf), 'the console chose a licence');

  await user.recordTexts(MESSAGE);
  await recordRunState();
  await user.click(byText('button', 'Reset License'));
  const launched = 'Commandline renderer 2025.2 launched and completed successfully.';
  await user.waitForText(MESSAGE, launched);
  assert.deepEqual(await box(), { kind: ['success'], icon: '✓', text: launched });
  assert.ok((await user.seenTexts(MESSAGE)).includes('Deleting license file...'));
  assert.equal(await runDisabledWhile('Deleting license file...'), true);
  assert.equal(await user.enabled(RUN), true);
  assert.equal(await user.text('.render-button.delete'), 'Reset License');
  // The answer that follows a deletion; the console opened again.
  assert.deepEqual(rendererCalls(sandbox, '2025.2'), [[], []]);
});
