// The window under a renderer that floods its output (not a test): while
// "Block i/N rendered by device 0" lines come as fast as they can (or at a
// rate), real clicks on a tab, back, and on "Stop Render", timed from the
// click to the frame that shows the tab, to the page's handling of the stop,
// to the host's console line about it (which can queue behind the flood's
// own lines) and to the renderer's end; and how far the progress line shown
// is behind the last line in the host's console. Run through
// tests/e2e/bench/render_flood.sh.
//
//   VVT_FLOOD_LINES=100000,1000000,30000000@50000 VVT_BENCH_RUNS=3
//   (N@RATE: N lines at RATE a second, for a flood that lasts)
import fs from 'node:fs';
import path from 'node:path';
import { Tool, makeSandbox } from '../lib/tool.mjs';
import {
  installSceneSwitch,
  setScene,
  processesOf,
  processEnded,
  realRenderer,
  until,
  latestBlock,
} from '../lib/page_ui.mjs';
import { ownDisplay, pagePoint, Pointer, elementByText } from '../lib/display.mjs';

const runs = Number(process.env.VVT_BENCH_RUNS || 3);
const counts = (process.env.VVT_FLOOD_LINES || '100000,1000000,30000000@50000').split(',');
// What the old window could take minutes over: reported as not within it.
const BOUND = 60000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A line in the host's console output from `offset` on.
function lineAfter(file, line, offset) {
  let from = offset;
  let carry = '';
  return () => {
    const size = fs.statSync(file).size;
    if (size <= from) return false;
    const fd = fs.openSync(file, 'r');
    const buffer = Buffer.alloc(size - from);
    fs.readSync(fd, buffer, 0, buffer.length, from);
    fs.closeSync(fd);
    from = size;
    const text = carry + buffer.toString('latin1');
    carry = text.slice(-line.length);
    return text.includes(line);
  };
}

// When each probe first held, in ms after `from`, looked at every
// millisecond; null for one that did not within the bound.
async function whenEach(from, probes) {
  const at = probes.map(() => null);
  while (at.includes(null) && Date.now() < from + BOUND) {
    probes.forEach((probe, i) => {
      if (at[i] === null && probe()) at[i] = Date.now() - from;
    });
    await sleep(1);
  }
  return at;
}

// Each click on a button of the page, with when it was handled and when the
// frame after it was out.
const recordClicks = `window.__clicks = [];
  document.addEventListener('click', (e) => {
    const button = e.target.closest && e.target.closest('button');
    if (!button) return;
    const label = button.textContent.trim();
    const handled = performance.timeOrigin + performance.now();
    requestAnimationFrame(() => setTimeout(() => window.__clicks.push({ label, handled, painted: performance.timeOrigin + performance.now() }), 0));
  }, true);`;

async function paintedAfter(tool, label, clicked) {
  const seen = await until(
    async () => (await tool.exec('return window.__clicks').catch(() => [])).find((c) => c.label === label && c.painted >= clicked),
    `the click on ${label} to be painted`,
    BOUND,
  ).catch(() => null);
  return seen ? seen.painted - clicked : null;
}

async function once(display, flood) {
  const [lines, rate] = flood.split('@').map(Number);
  const sandbox = makeSandbox();
  installSceneSwitch(sandbox);
  const renderer = realRenderer(sandbox, '2025.1');
  const tool = await Tool.start({ sandbox, extraEnv: { DISPLAY: display.name } });
  const pointer = new Pointer(display.name, tool);
  const stdout = path.join(tool.runDir, 'stdout');
  const result = { flood };

  // A render whose flood waits for its cue, so the page can be asked where
  // "Stop Render" is first (a drowned page answers no script); the instant
  // the host has handled its first line.
  let floods = 0;
  const startFlood = async () => {
    const cue = path.join(sandbox.root, `flood-${++floods}`);
    setScene(sandbox, '2025.1', `out Lumivex Commandline Renderer - Application start\nout License acquired\nout Rendering Phase: Main Render\nwaitfile ${cue}\nblocks ${lines} ${rate || ''}\nhang\n`);
    await tool.waitFor("!!document.querySelector('.render-button.start') && !document.querySelector('.render-button.start').disabled", BOUND);
    pointer.click(await pagePoint(tool, "document.querySelector('.render-button.start')"));
    await tool.waitFor("!!document.querySelector('.stop-render-button')", BOUND);
    const stopAt = await pagePoint(tool, "document.querySelector('.stop-render-button')");
    const offset = fs.statSync(stdout).size;
    await until(() => processesOf(renderer).length === 1, 'the renderer to start', BOUND);
    const [pid] = processesOf(renderer);
    fs.writeFileSync(cue, '');
    await until(lineAfter(stdout, `[Debug] Stdout: Block 1/${lines} `, offset), 'the flood to start', BOUND);
    return { stopAt, pid, started: Date.now() };
  };
  const stop = async ({ stopAt, pid }) => {
    const received = lineAfter(stdout, '[INFO] Stop render command received', fs.statSync(stdout).size);
    const at = Date.now();
    pointer.click(stopAt);
    const [toHost, gone] = await whenEach(at, [received, () => processEnded(pid)]);
    // Noted a frame after the click.
    const handled = await until(
      async () => (await tool.exec('return window.__clicks').catch(() => [])).find((c) => c.label === 'Stop Render' && c.handled >= at),
      'the page to note the stop click',
      BOUND,
    ).catch(() => null);
    await tool.waitFor("!!document.querySelector('.render-button.start') && !document.querySelector('.render-button.start').disabled", BOUND).catch(() => {});
    return { handled: handled ? handled.handled - at : null, toHost, gone };
  };

  try {
    await tool.waitFor("!!document.querySelector('#pref-reset-toggle, .error-message')");
    await tool.exec(recordClicks);
    const logsTab = await pagePoint(tool, elementByText('button', 'Logs & Troubleshooting'));
    const renderTab = await pagePoint(tool, elementByText('button', 'Commandline Test'));
    // The same clicks with nothing running, once the page has been through
    // both tabs: what the machine takes anyway.
    for (const [point, label] of [[renderTab, 'Commandline Test'], [logsTab, 'Logs & Troubleshooting'], [renderTab, 'Commandline Test']]) {
      const at = Date.now();
      pointer.click(point);
      result.idle = await paintedAfter(tool, label, at);
    }

    // Stop, as soon as the flood has begun.
    let render = await startFlood();
    result.floodingAtStop = latestBlock(tool, lines) < lines;
    result.stop = await stop(render);

    // Another flood: a tab and back, at once, as a user looking around would,
    // and the progress line against the host's latest line, twice.
    render = await startFlood();
    let at = Date.now();
    pointer.click(logsTab);
    result.tabAway = await paintedAfter(tool, 'Logs & Troubleshooting', at);
    result.floodingAtTab = latestBlock(tool, lines) < lines;
    at = Date.now();
    pointer.click(renderTab);
    result.tabBack = await paintedAfter(tool, 'Commandline Test', at);
    result.behind = [];
    for (let i = 0; i < 2; i++) {
      const shown = await tool.exec("return document.querySelector('.render-status-area .status-message').innerText").catch(() => null);
      const host = latestBlock(tool, lines);
      const m = /Rendering block (\d+) of/.exec(shown || '');
      // In blocks, and in ms at the host's pace so far.
      const pace = host / Math.max(1, Date.now() - render.started);
      result.behind.push(m ? `${host - Number(m[1])} (${Math.round((host - Number(m[1])) / pace)} ms)` : `"${shown}"`);
    }
    await stop(render);
  } finally {
    pointer.stop();
    await tool.stop();
  }
  return result;
}

const display = await ownDisplay();
const all = [];
try {
  for (const lines of counts) for (let i = 0; i < runs; i++) all.push(await once(display, lines));
} finally {
  display.stop();
}
const ms = (x) => (x === null || x === undefined ? `not within ${BOUND / 1000} s` : `${Math.round(x)} ms`);
for (const r of all) {
  console.log(
    `${r.flood} lines: idle tab ${ms(r.idle)}; tab ${ms(r.tabAway)} (flooding: ${r.floodingAtTab}), back ${ms(r.tabBack)}; ` +
      `progress shown ${r.behind?.join(' and ')} blocks behind the host; ` +
      `Stop (flooding: ${r.floodingAtStop}) handled by the page in ${ms(r.stop?.handled)}, reached the host in ${ms(r.stop?.toHost)}, renderer gone in ${ms(r.stop?.gone)}`,
  );
}
const median = (xs) => {
  const v = xs.filter((x) => typeof x === 'number').sort((a, b) => a - b);
  return v.length ? v[Math.floor(v.length / 2)] : null;
};
for (const lines of counts) {
  const rs = all.filter((r) => r.flood === lines);
  const tabs = rs.flatMap((r) => [r.tabAway, r.tabBack]);
  console.log(
    `median, ${lines} lines: idle tab click painted ${ms(median(rs.map((r) => r.idle)))}, during the flood ${ms(median(tabs))}, Stop reached the host ${ms(median(rs.map((r) => r.stop?.toHost)))}, ` +
      `renderer gone ${ms(median(rs.map((r) => r.stop?.gone)))} (${rs.length} runs)`,
  );
}
