// Closing the real window: both clean-ups run, then the process ends with 0.
// The preference clean-up puts back only what the tool's own test moved aside,
// never while the program that test started still runs, and never keeps the
// window open for long behind another window that hangs.
import { spawn } from 'node:child_process';
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Tool, buildDir } from './lib/tool.mjs';
import { until } from './lib/page_ui.mjs';

// Bounds for waits on other processes, generous for a loaded machine.
const LONG = 60000;
const CLOSING = '[INFO] Application window is closing, performing cleanup...';
const RENDER_CLEANUP = '[INFO] Application exiting, cleaning up any active render processes...';
const RECORD = '.varnix-viduruz-preference-reset';

let tools = [];
afterEach(async () => {
  for (const t of tools.reverse()) await t.stop();
  tools = [];
});

// Once the page's start-up scan has been answered, so its console lines
// come before the close's, however slow the machine.
async function start(options) {
  const tool = await Tool.start(options);
  tools.push(tool);
  await tool.waitFor("!!document.querySelector('#pref-reset-toggle, .error-message')");
  return tool;
}

function processEnded(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

// Every file below a folder with its contents, by relative path.
function files(dir, prefix = '', out = {}) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) files(p, `${prefix}${e.name}/`, out);
    else out[prefix + e.name] = fs.readFileSync(p, 'utf8');
  }
  return out;
}

// The lines of the close, from its first line to the render clean-up's.
function closeLines(tool) {
  const lines = tool.stdoutLines();
  const from = lines.indexOf(CLOSING);
  assert.ok(from >= 0, lines.join('\n'));
  const to = lines.indexOf(RENDER_CLEANUP, from);
  assert.ok(to > from, lines.join('\n'));
  return lines.slice(from, to + 1);
}

const RESTORED = [
  CLOSING,
  '[CLEANUP] Detected incomplete preference reset. Performing automatic cleanup...',
  "[CLEANUP] Successfully deleted new 'Varnix' folder",
  '[CLEANUP] Successfully restored original preferences',
  RENDER_CLEANUP,
];

// Waits for the program named by the test's record to end.
async function recordedProgramEnded(appdata) {
  const record = fs.readFileSync(path.join(appdata, 'Varnix_old', RECORD), 'utf8');
  const program = /^program: (\d+) /m.exec(record);
  assert.ok(program, record);
  await until(() => processEnded(program[1]), `the recorded program ${program[1]} to end`, LONG);
}

// A later run on the same machine whose close puts the user's preferences back.
async function laterCloseRestores(sandbox, mine) {
  const later = await start({ sandbox });
  assert.equal(await later.closeWindow(), 0, later.stderrText());
  assert.deepEqual(closeLines(later), RESTORED);
  const appdata = sandbox.env.APPDATA;
  assert.ok(!fs.existsSync(path.join(appdata, 'Varnix_old')));
  assert.deepEqual(files(path.join(appdata, 'Varnix')), mine);
}

async function lumivex(tool) {
  const installations = (await tool.invoke('scan_lvx_installations')).value;
  return installations.find((i) => i.launch_type === 'LVX' && i.version === '2025.1');
}

async function startTest(tool, installation) {
  const answer = await tool.invoke('preference_reset_test', { installation });
  assert.ok(answer.ok, JSON.stringify(answer));
  const varnix = path.join(tool.sandbox.env.APPDATA, 'Varnix');
  await until(() => fs.existsSync(varnix), 'the application to make a new Varnix folder', LONG);
}

test('closing the window restores the preferences, ends the render and exits 0', async () => {
  const tool = await start();
  const appdata = tool.sandbox.env.APPDATA;
  const lvx = await lumivex(tool);
  const own = files(path.join(appdata, 'Varnix'));

  // A preference-reset test left in effect; its program has made its folder and ended.
  await startTest(tool, lvx);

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

test("a close while the test's program runs leaves the folders, in this run and the next; a close after it has ended restores them", async () => {
  const first = await start();
  const appdata = first.sandbox.env.APPDATA;
  const own = 'Varnix Lumivex 2025.1_A1B2C3D4';
  const mine = files(path.join(appdata, 'Varnix'));
  const lvx = await lumivex(first);
  // The program runs on after the tool until it is let go, and saves its
  // defaults when it exits.
  const letGo = path.join(first.sandbox.root, 'let-go');
  fs.appendFileSync(`${lvx.executable_path}.standin`, `run_until=${letGo}\nsave_at_exit=${own}/preferences.ini\n`);
  await startTest(first, lvx);

  const stillRunning = [
    CLOSING,
    "[CLEANUP] Lumivex 2025.1 started by the preference reset test is still running; the original preferences stay in 'Varnix_old' until Revert & Cleanup, or the next close after it has ended",
    RENDER_CLEANUP,
  ];
  const untouched = () => {
    const moved = files(path.join(appdata, 'Varnix_old'));
    assert.ok(RECORD in moved, "the test's record is missing");
    delete moved[RECORD];
    assert.deepEqual(moved, mine);
  };
  assert.equal(await first.closeWindow(), 0, first.stderrText());
  assert.deepEqual(closeLines(first), stillRunning);
  untouched();

  // The next run knows the program from the record the first one left.
  const second = await start({ sandbox: first.sandbox });
  assert.equal(await second.closeWindow(), 0, second.stderrText());
  assert.deepEqual(closeLines(second), stillRunning);
  untouched();

  // Its save lands in the test's folder, not in the user's.
  fs.writeFileSync(letGo, '');
  const saved = `${lvx.executable_path}.saved`;
  await until(() => fs.existsSync(saved), 'the program to save', LONG);
  assert.ok(fs.existsSync(path.join(appdata, 'Varnix', own, 'preferences.ini')));
  // and has ended.
  await recordedProgramEnded(appdata);
  await laterCloseRestores(first.sandbox, mine);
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
