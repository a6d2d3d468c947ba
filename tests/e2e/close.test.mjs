// Closing the real window: both clean-ups run, then the process ends with 0.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Tool } from './lib/tool.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let tool;
after(async () => {
  await tool?.stop();
});

function processEnded(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

test('closing the window restores the preferences, ends the render and exits 0', async () => {
  tool = await Tool.start();
  const appdata = tool.sandbox.env.APPDATA;

  // A test render that never ends on its own.
  const scene = path.join(tool.sandbox.root, 'hang.lvx');
  fs.writeFileSync(scene, 'out Licence acquired\nout Loading project\nhang\n');
  const installations = (await tool.invoke('scan_lvx_installations')).value;
  const lvx = installations.find((i) => i.launch_type === 'LVX');
  const calls = path.join(path.dirname(lvx.executable_path), 'Commandline.exe.calls');
  tool.execAsync(
    `window.__VIDURUZ__.invoke('run_commandline_render', arguments[0]).then(
       (v) => { window.__render = v; }, (e) => { window.__render = String(e); }); done(true);`,
    [{ installation: lvx, filePath: scene, forceStandardOutput: true }],
  );
  for (let i = 0; !fs.existsSync(calls) && i < 100; i++) await sleep(100);
  assert.ok(fs.existsSync(calls), 'the renderer was not started');
  await sleep(500);

  // A preference-reset test left in effect.
  fs.renameSync(path.join(appdata, 'Varnix'), path.join(appdata, 'Varnix_old'));
  fs.mkdirSync(path.join(appdata, 'Varnix', 'Varnix Lumivex 2025_DEFAULT'), { recursive: true });

  const rc = await tool.closeWindow();
  assert.equal(rc, 0, tool.stderrText());
  const lines = tool.stdoutLines();
  const from = lines.indexOf('[INFO] Application window is closing, performing cleanup...');
  assert.ok(from >= 0, lines.join('\n'));
  const closing = lines.slice(from, from + 6);
  assert.deepEqual(closing.slice(0, 5), [
    '[INFO] Application window is closing, performing cleanup...',
    '[CLEANUP] Detected incomplete preference reset. Performing automatic cleanup...',
    "[CLEANUP] Successfully deleted new 'Varnix' folder",
    '[CLEANUP] Successfully restored original preferences',
    '[INFO] Application exiting, cleaning up any active render processes...',
  ]);
  const m = /^\[INFO\] Terminating active render process with ID: (\d+)$/.exec(closing[5]);
  assert.ok(m, closing[5]);

  assert.ok(!fs.existsSync(path.join(appdata, 'Varnix_old')));
  assert.ok(fs.existsSync(path.join(appdata, 'Varnix', 'Varnix Lumivex 2025.1_A1B2C3D4')));
  for (let i = 0; !processEnded(m[1]) && i < 50; i++) await sleep(100);
  assert.ok(processEnded(m[1]), `renderer ${m[1]} still runs`);
});
