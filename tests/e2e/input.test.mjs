// The page under a real mouse and keyboard (xdotool) in a window with a
// window manager: a double-click, Tab and Shift+Tab, keys on the controls,
// long words in the message boxes, the version list's popup, and a close of
// the window while the file dialog is open.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Tool, makeSandbox } from './lib/tool.mjs';
import {
  PageUser,
  byText,
  until,
  readCalls,
  installationDir,
  installSceneSwitch,
  setScene,
  HANGING_SCENE,
} from './lib/page_ui.mjs';
import { haveXdotool, haveWindowManager, ownDisplay, windowManager, windowIdsOf, fileDialogShown } from './lib/display.mjs';

const skip = (!haveXdotool && 'xdotool is not installed') || (!haveWindowManager && 'openbox or wmctrl is not installed');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const LOGS = '.status-area .status-message';
const RENDER = '.render-status-area .status-message';
const ACCENT = 'rgb(211, 35, 40)';
// A user name without blanks, as long as some are: it ends up in folder names and paths.
const USER = 'ada.lovelace-analytical-engine-department-of-the-royal-society-for-the-encouragement-of-arts-manufactures';

let display;
let wm;
let tool;
let user;
let win;
before(async () => {
  if (skip) return;
  display = await ownDisplay();
  wm = await windowManager(display.name);
  const sandbox = makeSandbox();
  installSceneSwitch(sandbox);
  tool = await Tool.start({ sandbox, extraEnv: { DISPLAY: display.name, USERNAME: USER } });
  user = new PageUser(tool);
  await user.waitForText(LOGS, /^Select an application/);
  [win] = windowIdsOf(display.name, tool);
  xdotool('windowactivate', '--sync', win);
  // The page notes each click's count, and when the pointer comes to rest in its corner.
  await tool.exec(`window.__clicks = [];
    document.addEventListener('click', (e) => window.__clicks.push(e.detail), true);
    document.addEventListener('mousemove', (e) => { if (e.clientX < 5 && e.clientY < 5) window.__parked = true; }, true);`);
});
after(async () => {
  await tool?.stop();
  wm?.stop();
  display?.stop();
});

function xdotool(...args) {
  return execFileSync('xdotool', args.map(String), { env: { ...process.env, DISPLAY: display.name }, encoding: 'utf8' });
}

// Real clicks on the middle of the element, `count` of them `gapMs` apart,
// then the pointer away to the corner; resolves once the page has had all
// of it, with the click counts of the clicks that reached the page (none
// reaches a disabled control).
async function clickWithMouse(css, count = 1, gapMs = 120) {
  const [x, y] = await tool.exec(
    `window.__clicks = []; window.__parked = false;
     const r = document.querySelector(arguments[0]).getBoundingClientRect();
     return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];`,
    [css],
  );
  xdotool('mousemove', '--window', win, x, y, 'click', '--repeat', count, '--delay', gapMs, '1', 'mousemove', '--window', win, 3, 3);
  await until(() => tool.exec('return window.__parked'), 'the pointer to reach the corner');
  return tool.exec('return window.__clicks');
}

// The pointer away from every control, so no hover colour shows.
function parkMouse() {
  xdotool('mousemove', '--window', win, 3, 3);
}

async function press(...keys) {
  for (const key of keys) xdotool('key', key);
}

// What has the keyboard focus, and the ring it shows: the element's own
// outline, or for the toggle (drawn 0 x 0) its switch's.
function focused() {
  return tool.exec(`
    const a = document.activeElement;
    if (!a || a === document.body) return null;
    const ring = a.id === 'pref-reset-toggle' ? a.nextElementSibling : a;
    const s = getComputedStyle(ring);
    const label = a.id ? '#' + a.id
      : a.getAttribute('role') === 'button' ? 'list ' + a.querySelector('.accordion-header').textContent.trim()
      : a.tagName === 'INPUT' ? a.type + ' ' + a.closest('label').textContent.trim()
      : a.textContent.replace(/\\s+/g, ' ').trim();
    return { label, visible: a.matches(':focus-visible'), fading: ring.getAnimations().length > 0,
      outline: s.outlineStyle + ' ' + s.outlineWidth + ' ' + s.outlineColor, border: getComputedStyle(a).borderColor };`);
}

// Presses `key` and waits for the focus to move; what has it then (none
// while the focus is outside the page).
async function step(key) {
  const from = (await focused())?.label ?? null;
  await press(key);
  const moved = await until(async () => {
    const now = await focused();
    return (now?.label ?? null) !== from && { now };
  }, `the focus to move from ${from} on ${key}`);
  if (!moved.now) return null;
  // The ring as it stays: the toggle's switch fades it in with its other colours.
  return until(async () => {
    const now = await focused();
    return !now.fading && now;
  }, `the ring of ${moved.now.label} to settle`);
}

// Each stop that Tab (or Shift+Tab) reaches from the top of the page, once round.
async function tabStops(key) {
  await tool.exec('document.activeElement?.blur()');
  const stops = [];
  for (let i = 0; i < 40; i++) {
    const stop = await step(key);
    if (!stop) continue;
    if (stops.length > 0 && stop.label === stops[0].label) return stops;
    stops.push(stop);
  }
  throw new Error(`${key} never came round: ${JSON.stringify(stops.map((s) => s.label))}`);
}

// Tab from the top of the page to the control `label`.
async function tabTo(label) {
  await tool.exec('document.activeElement?.blur()');
  for (let i = 0; i < 40; i++) if ((await step('Tab'))?.label === label) return;
  throw new Error(`Tab never reached ${label}`);
}

function assertRings(stops) {
  for (const stop of stops) {
    assert.equal(stop.visible, true, stop.label);
    // The form fields show focus by their red border, the "Desktop" button by its blue ring.
    if (['#version-select', '#file-path'].includes(stop.label)) assert.equal(stop.border, ACCENT, stop.label);
    else if (stop.label === 'Desktop') assert.equal(stop.outline, 'solid 2px rgba(59, 130, 246, 0.5)');
    else assert.equal(stop.outline, `solid 2px ${ACCENT}`, stop.label);
  }
}

// How many pixels near the accent colour a region of the window shows.
async function accentPixels(rect) {
  const png = await user.screenshot();
  const rgb = execFileSync('convert', ['png:-', '-crop', `${rect.width}x${rect.height}+${rect.left}+${rect.top}`, '-depth', '8', 'rgb:-'], {
    input: png,
    maxBuffer: 64 << 20,
  });
  let n = 0;
  for (let i = 0; i + 2 < rgb.length; i += 3) {
    if (Math.abs(rgb[i] - 211) < 30 && Math.abs(rgb[i + 1] - 35) < 30 && Math.abs(rgb[i + 2] - 40) < 30) n++;
  }
  return n;
}

// The element's box and 6 pixels around it, in window pixels.
function around(css) {
  return tool.exec(
    `const r = document.querySelector(arguments[0]).getBoundingClientRect();
     return { left: Math.floor(r.left) - 6, top: Math.floor(r.top) - 6, width: Math.ceil(r.width) + 12, height: Math.ceil(r.height) + 12 };`,
    [css],
  );
}

function launches(version) {
  return readCalls(path.join(installationDir(tool.sandbox, version), 'Lumivex.exe.calls')).length;
}

test('a double-click or a held Enter on an installation launches it once; a later click launches it again', { skip }, async () => {
  const entry = '.accordion-lvx .version-list li:nth-child(2) button';
  assert.equal(await user.text(entry), 'Launch Lumivex 2025.2');
  const done = /^Lumivex launch initiated\./;
  const processing = async () => (await user.seenTexts(LOGS)).filter((t) => t === 'Processing...').length;
  for (let attempt = 1; ; attempt++) {
    const before = launches('2025.2');
    await user.recordTexts(LOGS);
    const clicks = await clickWithMouse(entry, 2);
    await user.waitForText(LOGS, done, 60000);
    await until(() => launches('2025.2') > before, 'Lumivex 2025.2 to start');
    assert.equal(await processing(), 1);
    assert.equal(launches('2025.2'), before + 1);
    if (clicks.length === 2) {
      assert.deepEqual(clicks, [1, 2]);
      break;
    }
    // The second click found the entry disabled: the launch still ran then.
    assert.ok(attempt < 3, 'each launch outlasted the double-click, so its second click never reached the page');
    await sleep(1000);
  }

  // A held Enter repeats its key, and the entry is enabled again between the repeats.
  let before = launches('2025.2');
  await user.recordTexts(LOGS);
  await tool.exec(
    `window.__repeats = 0; window.__released = false;
     document.addEventListener('keydown', (e) => { if (e.repeat) window.__repeats++; }, true);
     document.addEventListener('keyup', () => { window.__released = true; }, true);
     document.querySelector(arguments[0]).focus();`,
    [entry],
  );
  xdotool('keydown', 'Return');
  await until(() => tool.exec('return window.__repeats >= 10'), 'the held Enter to repeat', 60000);
  xdotool('keyup', 'Return');
  await until(() => tool.exec('return window.__released'), 'the page to get the key released');
  await user.waitForText(LOGS, done, 60000);
  await until(() => launches('2025.2') > before, 'Lumivex 2025.2 to start');
  assert.equal(await processing(), 1);
  assert.equal(launches('2025.2'), before + 1);

  // Well past the double-click time, a click is a gesture of its own.
  await sleep(1000);
  before = launches('2025.2');
  await user.recordTexts(LOGS);
  assert.deepEqual(await clickWithMouse(entry), [1]);
  await until(async () => (await processing()) === 1, 'another launch to start');
  await user.waitForText(LOGS, done, 60000);
  await until(() => launches('2025.2') === before + 1, 'Lumivex 2025.2 to start again');
});

test('a long word stays inside the message boxes of both tabs', { skip }, async () => {
  const fits = (css) =>
    tool.exec(
      `const m = document.querySelector(arguments[0]);
       const box = m.closest('.status-container').getBoundingClientRect();
       const r = m.getBoundingClientRect();
       return { text: m.innerText, inside: r.left >= box.left && r.right <= box.right, overflow: m.scrollWidth - m.clientWidth };`,
      [css],
    );
  // The collection's result names the folder, the user name in it.
  const result = await fits(LOGS);
  assert.ok(result.text.includes(USER), result.text);
  assert.deepEqual([result.inside, result.overflow], [true, 0], result.text);

  // A failed render quotes its log's error line and the log's path.
  await user.click(byText('button', 'Commandline Test'));
  const longPath = 'C:\\Users\\ada\\Documents\\Lumivex\\Projects\\Winter_Campaign_2025\\Shots\\sh_0420_final_v17\\textures\\hero_albedo_8k.exr';
  setScene(tool.sandbox, '2025.1', `log Error: cannot read ${longPath}\nexit 1\n`);
  await user.click('.render-button.start');
  await user.waitForText(RENDER, /^Error: Render Error: Error: cannot read /, 60000);
  setScene(tool.sandbox, '2025.1', null);
  const error = await fits(RENDER);
  assert.ok(error.text.includes(longPath) && error.text.includes(USER), error.text);
  assert.deepEqual([error.inside, error.overflow], [true, 0], error.text);
  await user.click(byText('button', 'Logs & Troubleshooting'));
});

test('Tab and Shift+Tab reach every control of both tabs, each showing its focus ring', { skip }, async () => {
  parkMouse();
  const forward = await tabStops('Tab');
  assert.deepEqual(
    forward.map((s) => s.label),
    [
      'Logs & Troubleshooting',
      'Commandline Test',
      '#pref-reset-toggle',
      'list Choose Lumivex Version:',
      'Choose Lumivex Version:',
      'Launch Lumivex 2025.1',
      'Launch Lumivex 2025.2',
      'Launch Lumivex 2024',
      'Launch Lumivex R26',
      'list Choose Crewcast Server Version:',
      'Choose Crewcast Server Version:',
      'list Choose Crewcast Client Version:',
      'Choose Crewcast Client Version:',
      'Desktop',
    ],
  );
  assertRings(forward);
  const backward = await tabStops('shift+Tab');
  assert.deepEqual(backward.map((s) => s.label), [...forward].reverse().map((s) => s.label));

  // The two rings that did not show: the toggle's (its checkbox is drawn
  // 0 x 0) and a closed list's header's (the list clips what reaches past it).
  for (const [css, label] of [
    ['.toggle-switch', '#pref-reset-toggle'],
    ['.accordion-client .accordion-header', 'Choose Crewcast Client Version:'],
  ]) {
    const region = await around(css);
    await tool.exec('document.activeElement?.blur()');
    const without = await accentPixels(region);
    await tabTo(label);
    const withRing = await accentPixels(region);
    assert.ok(withRing - without > 150, `${label}: ${without} accent pixels without focus, ${withRing} with`);
  }

  await tabTo('Commandline Test');
  await press('Return');
  await user.waitForText('.render-button.start', 'Run Test');
  const second = await tabStops('Tab');
  assert.deepEqual(
    second.map((s) => s.label),
    ['Logs & Troubleshooting', 'Commandline Test', '#version-select', 'radio Bundled Test File', 'Run Test', 'Reset Test', 'Reset License'],
  );
  assertRings(second);
  await user.click(byText('button', 'Logs & Troubleshooting'));
});

test('focus stays with the control the user used: an entry, Revert & Cleanup, Stop Render', { skip }, async () => {
  parkMouse();
  const focusOn = async (css) => {
    await tool.exec('document.querySelector(arguments[0]).focus()', [css]);
    return (await focused()).label;
  };
  const focusReturnsTo = (label) => until(async () => (await focused())?.label === label, `the focus to return to ${label}`, 60000);

  // An entry is disabled while its launch runs.
  assert.equal(await focusOn('.accordion-lvx .version-list li:nth-child(3) button'), 'Launch Lumivex 2024');
  await user.recordTexts(LOGS);
  await press('Return');
  await until(async () => (await user.seenTexts(LOGS)).includes('Processing...'), 'the launch to start');
  await user.waitForText(LOGS, /^Lumivex launch initiated\./, 60000);
  await focusReturnsTo('Launch Lumivex 2024');
  assert.equal((await focused()).visible, true);

  // Revert & Cleanup stays disabled once it has done its work: the toggle, now usable again, takes the focus.
  assert.equal(await focusOn('#pref-reset-toggle'), '#pref-reset-toggle');
  await press('space');
  assert.equal(await user.selected('#pref-reset-toggle'), true);
  await focusOn('.accordion-lvx .version-list li:nth-child(1) button');
  await press('Return');
  await user.waitForText(LOGS, /^Lumivex 2025\.1 launched with default preferences\./, 60000);
  await until(() => user.enabled('.revert-button'), 'Revert & Cleanup to be enabled');
  assert.equal(await focusOn('.revert-button'), 'Revert & Cleanup');
  await press('Return');
  await user.waitForText(LOGS, /^Successfully reverted preference changes\./, 60000);
  await focusReturnsTo('#pref-reset-toggle');

  // Stop Render goes with the render; Run Test, enabled again, takes the focus.
  await user.click(byText('button', 'Commandline Test'));
  setScene(tool.sandbox, '2025.1', HANGING_SCENE);
  await focusOn('.render-button.start');
  await press('Return');
  await user.waitForText(RENDER, 'Frame 1: Rendering block 3 of 8 (37%)', 60000);
  assert.equal(await focusOn('.stop-render-button'), 'Stop Render');
  await press('Return');
  await user.waitForText(RENDER, 'Error: Render stopped by user request.', 60000);
  await focusReturnsTo('Run Test');
  setScene(tool.sandbox, '2025.1', null);
});

test("the version list's popup is dark, as the page is", { skip }, async () => {
  parkMouse();
  const before = windowIdsOf(display.name, tool);
  // The open list takes the pointer: no move to the corner after this click.
  const [x, y] = await tool.exec(`const r = document.querySelector('#version-select').getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];`);
  xdotool('mousemove', '--window', win, x, y, 'click', '1');
  const popup = await until(() => windowIdsOf(display.name, tool).find((id) => !before.includes(id)), 'the list to open');
  const mean = Number(
    execFileSync('import', ['-window', popup, '-colorspace', 'gray', '-format', '%[fx:mean]', 'info:'], {
      env: { ...process.env, DISPLAY: display.name },
      encoding: 'utf8',
    }),
  );
  await press('Escape');
  await until(() => windowIdsOf(display.name, tool).length === before.length, 'the list to close');
  assert.ok(mean < 0.3, `the popup's mean brightness is ${mean.toFixed(2)}`);
});

test('a close of the window while the file dialog is open closes the dialog, then the window, with its clean-ups', { skip }, async () => {
  const other = await Tool.start({ extraEnv: { DISPLAY: display.name } });
  try {
    const page = new PageUser(other);
    await page.waitForText(LOGS, /^Select an application/);
    await page.click(byText('button', 'Commandline Test'));
    await page.click({ using: 'xpath', value: "//label[normalize-space(.)='Custom File']/input" });
    const [main] = windowIdsOf(display.name, other);
    await page.click('.browse-button');
    await fileDialogShown(display.name, other);

    // The title bar's close button, as the window manager sends it.
    execFileSync('wmctrl', ['-i', '-c', main], { env: { ...process.env, DISPLAY: display.name } });
    assert.equal(await other.waitForExit(60000), 0);
    const lines = other.stdoutLines();
    const from = lines.indexOf('[INFO] Application window is closing, performing cleanup...');
    assert.ok(from >= 0, lines.slice(-10).join('\n'));
    assert.deepEqual(lines.slice(from + 1, from + 3), [
      '[CLEANUP] No preference reset cleanup needed',
      '[INFO] Application exiting, cleaning up any active render processes...',
    ]);
  } finally {
    await other.stop();
  }
});
