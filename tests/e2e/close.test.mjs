// Closing the real window: both clean-ups run, then the process ends with 0.
// The preference clean-up puts back only what the tool's own test moved aside,
// never while the program that test started still runs (pref_reset.test.mjs),
// and never keeps the window open for long behind another window that hangs.
import { spawn } from 'node:child_process';
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { buildDir } from './lib/tool.mjs';
import { until, processEnded } from './lib/page_ui.mjs';
import {
  LONG,
  CLOSING,
  RENDER_CLEANUP,
  startTool,
  files,
  closeLines,
  recordedProgramEnded,
  lumivex,
  startTest,
} from './lib/prefs.mjs';

let tools = [];
afterEach(async () => {
  for (const t of tools.reverse()) await t.stop();
  tools = [];
});
const start = (options) => startTool(tools, options);

const RESTORED = [
  CLOSING,
  '[CLEANUP] Detected incomplete preference reset. Performing automatic cleanup...',
  "[CLEANUP] Successfully deleted new 'Varnix' folder",
  '[CLEANUP] Successfully restored original preferences',
  RENDER_CLEANUP,
];

// A later run on the same machine whose close puts the user's preferences back.
async function laterCloseRestores(sandbox, mine) {
  const later = await start({ sandbox });
  assert.equal(await later.closeWindow(), 0, later.stderrText());
  assert.deepEqual(closeLines(later), RESTORED);
  const appdata = sandbox.env.APPDATA;
  assert.ok(!fs.existsSync(path.join(appdata, 'Varnix_old')));
  assert.deepEqual(files(path.join(appdata, 'Varnix')), mine);
}

test('closing the window restores the preferences, ends the render and exits 0', async () => {
  const tool = await start();
  const appdata = tool.sandbox.env.APPDATA;
  const lvx = await lumivex(tool);
  const own = files(path.join(appdata, 'Varnix'));

  // A preference-reset test left in effect; its program has made its folder and ended.
  await startTest(tool, lvx);
  await recordedProgramEnded(appdata);

  // A test render that never ends on its own.
  const scene = path.join(tool.sandbox.root, 'hang.lvx');
  fs.writeFileSync(scene, 'out Licence acquired\nout Loading project\nhang\n');
  const calls = path.join(path.dirname(lvx.executable_path), 'Commandline.exe.calls');
  tool.execAsync(
    `window.__VIDURUZ__.invoke('run_commandline_render', arguments[0]).then(
       (v) => { window.__render = v; }, (e) => { window.__render = String(e); }); done(true);`,
    [{ installation: lvx, filePath: scene, forceStandardOutput: true }],
  );
  // Its lines are handled only once it is registered, so the close ends it.
  await until(() => tool.stdoutLines().includes('[Debug] Stdout: Loading project'), 'the render to watch its renderer', LONG);
  assert.ok(fs.existsSync(calls), 'the renderer was not started');

  const rc = await tool.closeWindow();
  assert.equal(rc, 0, tool.stderrText());
  const lines = tool.stdoutLines();
  const from = lines.indexOf(CLOSING);
  const closing = lines.slice(from, from + 6);
  assert.deepEqual(closing.slice(0, 5), RESTORED);
  const m = /^\[INFO\] Terminating active render process with ID: (\d+)$/.exec(closing[5]);
  assert.ok(m, closing[5]);

  assert.ok(!fs.existsSync(path.join(appdata, 'Varnix_old')));
  assert.deepEqual(files(path.join(appdata, 'Varnix')), own);
  await until(() => processEnded(m[1]), `renderer ${m[1]} to end`, LONG);
});

test("the user's own Varnix_old is left as it is", async () => {
  const tool = await start();
  const appdata = tool.sandbox.env.APPDATA;
  fs.cpSync(path.join(appdata, 'Varnix'), path.join(appdata, 'Varnix_old'), { recursive: true });
  fs.writeFileSync(path.join(appdata, 'Varnix', 'changed since.txt'), 'newer\n');
  const current = files(path.join(appdata, 'Varnix'));
  const backup = files(path.join(appdata, 'Varnix_old'));

  assert.equal(await tool.closeWindow(), 0, tool.stderrText());
  assert.deepEqual(closeLines(tool), [
    CLOSING,
    "[CLEANUP] 'Varnix_old' was not made by this tool's preference reset test; left as it is",
    RENDER_CLEANUP,
  ]);
  assert.deepEqual(files(path.join(appdata, 'Varnix')), current);
  assert.deepEqual(files(path.join(appdata, 'Varnix_old')), backup);
});

test('a close while another window hangs holding the preference folders closes without their clean-up; a later close restores them', async () => {
  const first = await start();
  const appdata = first.sandbox.env.APPDATA;
  const mine = files(path.join(appdata, 'Varnix'));
  await startTest(first, await lumivex(first));
  await recordedProgramEnded(appdata);
  const moved = files(path.join(appdata, 'Varnix_old'));
  const fresh = files(path.join(appdata, 'Varnix'));

  // Another process of the tool, stopped in the middle of a revert.
  const marker = path.join(first.sandbox.root, 'stopped');
  const other = spawn(
    path.join(buildDir, 'viduruz-invoke'),
    ["--stop-at-line=[INFO] Deleting the new '", `--stop-marker=${marker}`, 'revert_preference_reset'],
    { env: { ...process.env, ...first.sandbox.env }, stdio: 'ignore' },
  );
  try {
    await until(() => fs.existsSync(marker), 'the other process to get to its deletion', LONG);

    const began = Date.now();
    assert.equal(await first.closeWindow(), 0, first.stderrText());
    // It waited for the other window first, for the product's 10 s.
    assert.ok(Date.now() - began >= 9000, `closed after ${Date.now() - began} ms`);
    assert.deepEqual(closeLines(first), [CLOSING, RENDER_CLEANUP]);
    assert.match(
      first.stderrText(),
      /^\[CLEANUP\] Another window of this tool is working on your preference folders; the preference clean-up was skipped$/m,
    );
    assert.deepEqual(files(path.join(appdata, 'Varnix_old')), moved);
    assert.deepEqual(files(path.join(appdata, 'Varnix')), fresh);
  } finally {
    other.kill('SIGKILL');
  }
  await new Promise((resolve) => (other.exitCode !== null || other.signalCode !== null ? resolve() : other.once('exit', resolve)));
  await laterCloseRestores(first.sandbox, mine);
});
