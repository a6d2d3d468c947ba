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

// The X ids of the windows the tool shows on the display: its own, and a
// dialog or a popup while one is open.
export function windowIdsOf(display, tool) {
  const pid = fs.readFileSync(path.join(tool.runDir, 'pid'), 'utf8').trim();
  try {
    const out = execFileSync('xdotool', ['search', '--onlyvisible', '--pid', pid], {
      env: { ...process.env, DISPLAY: display },
      encoding: 'utf8',
    });
    return out.split('\n').filter(Boolean);
  } catch {
    return []; // none found
  }
}

export function windowsOf(display, tool) {
  return windowIdsOf(display, tool).length;
}

export const haveWindowManager = ['openbox', 'wmctrl'].every((program) => {
  try {
    execFileSync('which', [program], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
});

// Openbox on the display, so windows have title bars and close requests as
// on a desktop. Resolves with { stop } once it manages the screen.
export async function windowManager(display) {
  const env = { ...process.env, DISPLAY: display };
  const wm = spawn('openbox', [], { env, stdio: 'ignore' });
  await until(() => {
    try {
      return execFileSync('wmctrl', ['-m'], { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).includes('Openbox');
    } catch {
      return false;
    }
  }, 'openbox to manage the display');
  return { stop: () => wm.kill() };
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

// The middle of the element that `expression` finds in the page, in the
// page's pixels, which are its window's.
export async function pagePoint(tool, expression) {
  const at = await tool.exec(`const el = (${expression});
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];`);
  if (!at) throw new Error(`no element for ${expression}`);
  return at;
}

// The real pointer, driven by one xdotool that reads its commands as they
// come: a click then costs no program start, so its moment is known. Clicks
// land at a point of the tool's own window, as a user's do: through the X
// server and the tool's main loop.
export class Pointer {
  constructor(display, tool) {
    this.window = windowIdsOf(display, tool)[0];
    this.xdotool = spawn('xdotool', ['-'], { env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'ignore', 'ignore'] });
  }
  click([x, y]) {
    this.xdotool.stdin.write(`mousemove --window ${this.window} ${x} ${y} click 1\n`);
  }
  stop() {
    this.xdotool.stdin.end();
    this.xdotool.kill();
  }
}

// An element found by its tag and normalised text, for pagePoint.
export const elementByText = (tag, text) =>
  `document.evaluate(${JSON.stringify(`//${tag}[normalize-space(.)=${JSON.stringify(text)}]`)}, document, null, 9, null).singleNodeValue`;
