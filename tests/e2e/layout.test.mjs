// The page at the window's sizes: nothing scrolls where the tabs fit, every
// control stays in reach at the smallest size with the tallest tab, and a
// list of four entries scrolls with a thumb in its section's colour.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Tool, makeSandbox } from './lib/tool.mjs';
import { PageUser, byText, until, LICENCE_SCENE } from './lib/page_ui.mjs';
import { haveXdotool, ownDisplay, keys, fileDialogShown } from './lib/display.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const skip = !haveXdotool && 'xdotool is not installed';
const MESSAGE = '.render-status-area .status-message';

let display;
let tool;
let user;
before(async () => {
  if (skip) return;
  display = await ownDisplay();
  tool = await Tool.start({ sandbox: makeSandbox(), extraEnv: { DISPLAY: display.name } });
  user = new PageUser(tool);
  await user.waitForText('.status-area .status-message', /^Select an application/);
});
after(async () => {
  await tool?.stop();
  display?.stop();
});

// One pixel of a PNG as [r, g, b].
function pixel(png, x, y) {
  const rgb = execFileSync('convert', ['png:-', '-crop', `1x1+${Math.round(x)}+${Math.round(y)}`, '-depth', '8', 'rgb:-'], {
    input: png,
  });
  return [...rgb.subarray(0, 3)];
}

const scrolls = () =>
  tool.exec(`const w = document.querySelector('.tab-content-wrapper');
             return w.scrollHeight > w.clientHeight || w.scrollWidth > w.clientWidth;`);

test('at the opening size neither tab scrolls', { skip }, async () => {
  assert.deepEqual(await tool.exec('return [window.innerWidth, window.innerHeight]'), [650, 725]);
  assert.equal(await scrolls(), false);
  await user.click(byText('button', 'Commandline Test'));
  assert.equal(await scrolls(), false);
  await user.click(byText('button', 'Logs & Troubleshooting'));
});

test('the four Lumivex entries scroll, with the thumb in the section\'s blue', { skip }, async () => {
  const wrapper = '.accordion-lvx .version-list-wrapper';
  assert.ok((await user.classes(wrapper)).includes('scrollable'));
  const box = await tool.exec(`const w = document.querySelector(arguments[0]);
    const r = w.getBoundingClientRect();
    return { right: r.right, top: r.top, scrolls: w.scrollHeight > w.clientHeight };`, [wrapper]);
  assert.equal(box.scrolls, true);
  await user.parkPointer();
  // The middle of the 8px bar, near the top where the thumb starts: #007bff
  // at 70% over the #333 track, not the engine's own dark overlay thumb. A
  // loaded machine may paint the styled bar a moment after the list: the
  // pixel is looked at until it is the thumb's or 10 s have passed.
  const want = [15, 101, 194];
  const isThumb = (rgb) => rgb.every((v, i) => Math.abs(v - want[i]) <= 24);
  let seen;
  await until(async () => {
    seen = pixel(await user.screenshot(), box.right - 4, box.top + 10);
    return isThumb(seen);
  }, 'the thumb in the section\'s blue', 10000).catch(() => {});
  assert.ok(isThumb(seen), `thumb pixel rgb(${seen.join(', ')}), wanted about rgb(${want.join(', ')})`);
});

test('at 625 x 700 with a custom file and a licence error every control is in reach', { skip }, async () => {
  await tool.windowRect({ width: 300, height: 300 });
  assert.deepEqual(await tool.innerSize([625, 700]), [625, 700]);

  await user.click(byText('button', 'Commandline Test'));
  await user.click({ using: 'xpath', value: "//label[normalize-space(.)='Custom File']/input" });
  const scene = path.join(tool.sandbox.root, 'Unlicensed.lvx');
  fs.writeFileSync(scene, LICENCE_SCENE);
  await user.click('.browse-button');
  await fileDialogShown(display.name, tool);
  keys(display.name, ['type', '/']);
  await sleep(500);
  keys(display.name, ['type', '--delay', '20', scene.slice(1)], ['key', 'Return']);
  await tool.waitFor(`document.querySelector('#file-path').value === ${JSON.stringify(scene)}`);
  await user.click('.render-button.start');
  await user.waitForText(MESSAGE, /^The Commandline renderer has no usable license/, 30000);
  assert.equal(await user.count('.checkbox-option input'), 1);

  // Each control, brought into view as the user can scroll to it, shows
  // whole: the points just inside its top and bottom edges are its own. Only
  // boxes with scroll bars scroll for the user; a script (or the driver's
  // click) may have scrolled a clipping box, which the user could not undo.
  const cut = await tool.exec(`
    for (const box of document.querySelectorAll('*')) {
      if (getComputedStyle(box).overflowY === 'hidden') box.scrollTop = 0;
    }
    const userScrolls = (box) => ['auto', 'scroll'].includes(getComputedStyle(box).overflowY);
    const out = [];
    for (const css of arguments[0]) {
      const el = document.querySelector(css);
      if (!el) { out.push(css + ': missing'); continue; }
      for (let box = el.parentElement; box; box = box.parentElement) {
        if (!userScrolls(box)) continue;
        const outer = box.getBoundingClientRect();
        const inner = el.getBoundingClientRect();
        if (inner.bottom > outer.bottom) box.scrollTop += inner.bottom - outer.bottom;
        if (inner.top < outer.top) box.scrollTop -= outer.top - inner.top;
      }
      const r = el.getBoundingClientRect();
      const x = r.left + r.width / 2;
      for (const y of [r.top + 1, r.bottom - 1]) {
        const hit = document.elementFromPoint(x, y);
        if (!hit || !(hit === el || el.contains(hit) || hit.contains(el) && hit.tagName === 'LABEL'))
          out.push(css + ' at y=' + Math.round(y) + ' (of ' + Math.round(r.top) + '..' + Math.round(r.bottom) + ')');
      }
    }
    return out;`, [[
    '#version-select',
    '.radio-group .radio-option:first-child',
    '#file-path',
    '.browse-button',
    '.checkbox-option',
    '.render-button.start',
    '.render-button.reset',
    '.render-button.delete',
    '.render-status-area .status-container',
    '.license-reset-suggestion',
  ]]);
  assert.deepEqual(cut, []);
  assert.equal(await scrolls(), true);
});
