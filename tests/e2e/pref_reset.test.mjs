// The preference-reset test in the real window, where the window goes or
// its page is reloaded while the test is in effect: a close while the
// test's program runs hands the revert to the tool's finisher, which puts
// the user's preferences back once that program has ended, and a reload
// keeps Revert & Cleanup.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { PageUser, byText, until } from './lib/page_ui.mjs';
import {
  LONG,
  CLOSING,
  RENDER_CLEANUP,
  RECORD,
  startTool,
  files,
  closeLines,
  recordedProgramEnded,
  lumivex,
  startTest,
} from './lib/prefs.mjs';

const MESSAGE = '.status-area .status-message';
const HANDED_OVER =
  "[CLEANUP] Lumivex 2025.1 started by the preference reset test is still running; the original preferences will be put back in 'Varnix' once it has ended";
const WAITING =
  '[INFO] Waiting for the programs started by the preference reset test to end before restoring the original preferences';
const REVERTED = 'Successfully reverted preference changes. Your original settings have been restored.';
const DONE_ALREADY = '[INFO] The original preferences were put back already; nothing left to do';
const OWN = 'Varnix Lumivex 2025.1_A1B2C3D4';

let tools = [];
afterEach(async () => {
  for (const t of tools.reverse()) await t.stop();
  tools = [];
});
const start = (options) => startTool(tools, options);

// The program of the test runs until it is let go, and saves its defaults
// over the user's folder when it exits.
function holdProgram(tool, lvx) {
  const letGo = path.join(tool.sandbox.root, 'let-go');
  fs.appendFileSync(`${lvx.executable_path}.standin`, `run_until=${letGo}\nsave_at_exit=${OWN}/preferences.ini\n`);
  return () => fs.writeFileSync(letGo, '');
}

// What the finisher wrote last, once it has ended, into the output it shares
// with the tool it was started by.
function finisherEnd(tool) {
  return until(
    () => tool.stdoutLines().find((l) => l === `[INFO] ${REVERTED}` || l === DONE_ALREADY || l.startsWith('[ERROR]')),
    "the finisher's last line",
    LONG,
  );
}

function movedAsideUntouched(appdata, mine) {
  const moved = files(path.join(appdata, 'Varnix_old'));
  assert.ok(RECORD in moved, "the test's record is missing");
  delete moved[RECORD];
  assert.deepEqual(moved, mine);
}

function preferencesBack(appdata, mine) {
  assert.deepEqual(fs.readdirSync(appdata).sort(), ['Varnix']);
  assert.deepEqual(files(path.join(appdata, 'Varnix')), mine);
}

test("a close while the test's program runs puts the user's preferences back once it has ended", async () => {
  const tool = await start();
  const user = new PageUser(tool);
  const appdata = tool.sandbox.env.APPDATA;
  const mine = files(path.join(appdata, 'Varnix'));
  const letGo = holdProgram(tool, await lumivex(tool));

  // As the user does it: the toggle on, a click on the entry.
  await user.click('.pref-reset-label');
  await user.click(byText('button', 'Launch Lumivex 2025.1'));
  await user.waitForText(MESSAGE, /^Lumivex 2025\.1 launched with default preferences\./);
  await until(() => fs.existsSync(path.join(appdata, 'Varnix')), 'the application to make a new Varnix folder', LONG);

  assert.equal(await tool.closeWindow(), 0, tool.stderrText());
  assert.deepEqual(closeLines(tool), [CLOSING, HANDED_OVER, RENDER_CLEANUP]);
  await until(() => tool.stdoutLines().includes(WAITING), 'the finisher to wait', LONG);
  movedAsideUntouched(appdata, mine);

  // Its save at exit lands in the test's folder, which then goes.
  letGo();
  assert.equal(await finisherEnd(tool), `[INFO] ${REVERTED}`);
  preferencesBack(appdata, mine);
  assert.equal(tool.stderrText(), '');
});

test('two windows closed while the program runs: one puts the preferences back, the other finds it done', async () => {
  const first = await start();
  const second = await start({ sandbox: first.sandbox });
  const appdata = first.sandbox.env.APPDATA;
  const mine = files(path.join(appdata, 'Varnix'));
  const lvx = await lumivex(first);
  const letGo = holdProgram(first, lvx);
  await startTest(first, lvx);

  for (const tool of [first, second]) {
    assert.equal(await tool.closeWindow(), 0, tool.stderrText());
    assert.deepEqual(closeLines(tool), [CLOSING, HANDED_OVER, RENDER_CLEANUP]);
  }
  movedAsideUntouched(appdata, mine);

  letGo();
  const ends = [await finisherEnd(first), await finisherEnd(second)].sort();
  assert.deepEqual(ends, [`[INFO] ${REVERTED}`, DONE_ALREADY].sort());
  preferencesBack(appdata, mine);
  assert.equal(first.stderrText() + second.stderrText(), '');
});

test('a reload while the test is in effect keeps Revert & Cleanup, until a revert succeeds', async () => {
  const tool = await start();
  const user = new PageUser(tool);
  const appdata = tool.sandbox.env.APPDATA;
  const mine = files(path.join(appdata, 'Varnix'));
  const reload = async () => {
    await tool.request('POST', `/session/${tool.session}/refresh`, {});
    await tool.waitFor("!!document.querySelector('#pref-reset-toggle')");
  };

  await user.click('.pref-reset-label');
  await user.click(byText('button', 'Launch Lumivex 2025.1'));
  await user.waitForText(MESSAGE, /^Lumivex 2025\.1 launched with default preferences\./);
  await until(() => fs.existsSync(path.join(appdata, 'Varnix')), 'the application to make a new Varnix folder', LONG);
  await recordedProgramEnded(appdata);

  await reload();
  assert.equal(await user.enabled('.revert-button'), true);
  assert.equal(await user.selected('#pref-reset-toggle'), true);
  assert.equal(await user.enabled('#pref-reset-toggle'), false);

  await user.click(byText('button', 'Revert & Cleanup'));
  await user.waitForText(MESSAGE, REVERTED);
  preferencesBack(appdata, mine);
  await reload();
  assert.equal(await user.enabled('.revert-button'), false);
  assert.equal(await user.selected('#pref-reset-toggle'), false);
  assert.equal(await user.enabled('#pref-reset-toggle'), true);
});
