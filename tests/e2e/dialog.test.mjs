// The real file dialog of browse_for_file, answered by typing into it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Tool } from './lib/tool.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const haveXdotool = (() => {
  try {
    execFileSync('xdotool', ['version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();

// A display of its own, so no other test's window is under the pointer.
let xvfb;
async function ownDisplay() {
  xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    xvfb.on('exit', () => reject(new Error('Xvfb did not start')));
  });
  return ':' + number;
}

// Without a window manager the keyboard goes to the window under the pointer;
// the dialog opens at the screen's top left.
let display;
function keys(...steps) {
  const env = { ...process.env, DISPLAY: display };
  execFileSync('xdotool', ['mousemove', '300', '300'], { env });
  for (const step of steps) execFileSync('xdotool', step, { env });
}

let tool;
after(async () => {
  await tool?.stop();
  xvfb?.kill();
});

test('browse_for_file answers the chosen file, and a cancel', { skip: !haveXdotool && 'xdotool is not installed' }, async () => {
  display = await ownDisplay();
  tool = await Tool.start({ extraEnv: { DISPLAY: display } });
  const scene = path.join(tool.sandbox.root, 'My Scene.lvx');
  fs.writeFileSync(scene, 'out hello\n');

  const picked = tool.invoke('browse_for_file');
  await sleep(1500);
  keys(['type', '/']);
  await sleep(500);
  keys(['type', '--delay', '20', scene.slice(1)], ['key', 'Return']);
  assert.deepEqual(await picked, { ok: true, value: scene });

  const cancelled = tool.invoke('browse_for_file');
  await sleep(1500);
  keys(['key', 'Escape']);
  assert.deepEqual(await cancelled, { ok: false, error: 'No file selected' });

  // The window is still usable afterwards.
  assert.deepEqual(await tool.invoke('get_os_username'), { ok: true, value: 'demo' });
});
