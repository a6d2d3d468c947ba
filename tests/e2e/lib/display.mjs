// An X display of its own, and keys typed into whatever window is under the
// pointer there: how the tests answer the real file dialog.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { until } from './page_ui.mjs';

export const haveXdotool = (() => {
  try {
    execFileSync('xdotool', ['version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();

// A display of its own, so no other test's window is under the pointer; not
// reset when a tool leaves it, so the next tool can always connect.
// Resolves with { name, stop }.
export async function ownDisplay() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp', '-noreset'], {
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
  return { name: ':' + number, stop: () => xvfb.kill() };
}

// How many windows the tool shows on the display: its own, and a dialog.
export function windowsOf(display, tool) {
  const pid = fs.readFileSync(path.join(tool.runDir, 'pid'), 'utf8').trim();
  try {
    const out = execFileSync('xdotool', ['search', '--onlyvisible', '--pid', pid], {
      env: { ...process.env, DISPLAY: display },
      encoding: 'utf8',
    });
    return out.split('\n').filter(Boolean).length;
  } catch {
    return 0; // none found
  }
}

// The file dialog is up, so keys typed now reach it.
export async function fileDialogShown(display, tool) {
  await until(() => windowsOf(display, tool) > 1, 'the file dialog to open');
}

// Without a window manager the keyboard goes to the window under the pointer;
// the dialog opens at the screen's top left.
export function keys(display, ...steps) {
  const env = { ...process.env, DISPLAY: display };
  execFileSync('xdotool', ['mousemove', '300', '300'], { env });
  for (const step of steps) execFileSync('xdotool', step, { env });
}
