// The "Logs & Troubleshooting" tab in the real window: what the user sees
// after a click, and what the click did on the demo machine.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Tool } from './lib/tool.mjs';
import { PageUser, byText, until, readCalls, installationDir } from './lib/page_ui.mjs';

const STATUS = '.status-area .status-container';
const MESSAGE = '.status-area .status-message';

let tool;
let user;
let env;
before(async () => {
  tool = await Tool.start();
  user = new PageUser(tool);
  env = tool.sandbox.env;
});
after(async () => {
  await tool?.stop();
});

const appdata = () => env.APPDATA;
const desktop = () => path.join(env.USERPROFILE, 'Desktop');

test('a click on an entry collects the logs and shows the result box, whose "Desktop" button shows the folder', async () => {
  // What the scan left on screen: three lists, the newest Lumivex first and its list open.
  await user.waitForText(MESSAGE, 'Select an application above to start gathering logs for Varnix Viduruz.');
  assert.deepEqual(await headerTexts(), ['Choose Lumivex Version:', 'Choose Crewcast Server Version:', 'Choose Crewcast Client Version:']);
  assert.deepEqual(await entryTexts(), ['Launch Lumivex 2025.1', 'Launch Lumivex 2025.2', 'Launch Lumivex 2024', 'Launch Lumivex R26']);
  assert.ok((await user.classes('.accordion-lvx .version-list-wrapper')).includes('scrollable'));

  await user.recordTexts(MESSAGE);
  await user.click(byText('button', 'Launch Lumivex 2025.1'));
  const folder = 'Varnix Viduruz Log Files (demo)';
  await user.waitForText(
    MESSAGE,
    `Lumivex launch initiated. Zip the ${folder} folder on your Desktop when complete and send it back to Varnix Viduruz.`,
  );
  assert.ok((await user.classes(STATUS)).includes('success'));
  assert.equal(await user.text(`${MESSAGE} strong`), folder);
  assert.ok((await user.seenTexts(MESSAGE)).includes('Processing...'));
  assert.equal(await user.enabled(byText('button', 'Launch Lumivex 2025.1')), true);

  // The folder on the Desktop, and the program started with its console log in it.
  const target = path.join(desktop(), folder);
  for (const entry of ['LVX 2025.1 Built In Halvane Log', '_BugReport.txt']) {
    assert.ok(fs.existsSync(path.join(target, entry)), entry);
  }
  const launched = readCalls(path.join(installationDir(tool.sandbox, '2025.1'), 'Lumivex.exe.calls'));
  assert.deepEqual(launched.at(-1), [
    'g_console=true',
    'g_licenseDiagnostic=true',
    'g_proxyDebugging=true',
    'g_warning=true',
    `g_logfile=${path.join(target, 'LVX 2025.1 Console Log.txt')}`,
  ]);

  const explorer = path.join(env.VVT_STANDIN_CALLS_DIR, 'explorer.calls');
  await user.click(byText('button', 'Desktop'));
  const call = await until(() => readCalls(explorer).at(-1), 'explorer to be started');
  assert.deepEqual(call, ['/select,', target]);
  // Opening the folder changes nothing on screen.
  assert.ok((await user.text(MESSAGE)).startsWith('Lumivex launch initiated.'));
});

test('the preference-reset test moves the preferences aside, refuses a second start, and its revert puts them back', async () => {
  const varnix = path.join(appdata(), 'Varnix');
  const old = path.join(appdata(), 'Varnix_old');
  const own = 'Varnix Lumivex 2025.1_A1B2C3D4';

  await user.click('.pref-reset-label');
  assert.equal(await user.selected('#pref-reset-toggle'), true);
  assert.equal(await user.enabled('.revert-button'), false);

  // With the toggle on, a Crewcast entry still collects.
  await user.click('.accordion-server .accordion-header');
  await user.click(byText('button', 'Launch CW Server 2025.1'));
  await user.waitForText(MESSAGE, /^Crewcast Server launch initiated\. Zip the Varnix Viduruz Log Files \(demo\) folder/);
  assert.ok(!fs.existsSync(old));

  await user.click('.accordion-lvx .accordion-header');
  await user.click(byText('button', 'Launch Lumivex 2025.1'));
  await user.waitForText(
    MESSAGE,
    'Lumivex 2025.1 launched with default preferences. Click Revert & Cleanup to restore your original settings after testing.',
  );
  assert.ok((await user.classes(STATUS)).includes('success'));
  assert.equal(await user.enabled('#pref-reset-toggle'), false);
  assert.equal(await user.enabled('.revert-button'), true);
  assert.ok(fs.existsSync(path.join(old, own)));
  const lumivex = path.join(installationDir(tool.sandbox, '2025.1'), 'Lumivex.exe.calls');
  assert.deepEqual(readCalls(lumivex).at(-1), []);

  // The program made a fresh preference folder: a second start is refused, shown as sent.
  await until(() => fs.existsSync(varnix), 'the application to create a new Varnix folder');
  await user.click(byText('button', 'Launch Lumivex 2025.1'));
  await user.waitForText(
    MESSAGE,
    'Previous cleanup did not occur. Please click Revert & Cleanup to restore your original preferences before testing again.',
  );
  assert.ok((await user.classes(STATUS)).includes('success'));
  assert.equal(await user.enabled('.revert-button'), true);

  await user.click(byText('button', 'Revert & Cleanup'));
  await user.waitForText(MESSAGE, 'Successfully reverted preference changes. Your original settings have been restored.');
  assert.equal(await user.selected('#pref-reset-toggle'), false);
  assert.equal(await user.enabled('#pref-reset-toggle'), true);
  assert.equal(await user.enabled('.revert-button'), false);
  assert.ok(!fs.existsSync(old));
  assert.ok(fs.existsSync(path.join(varnix, own)));
  assert.ok(!fs.readdirSync(varnix).some((name) => name.endsWith('_DEFAULT')));
});

async function headerTexts() {
  const out = [];
  for (const clazz of ['accordion-lvx', 'accordion-server', 'accordion-client']) out.push(await user.text(`.${clazz} .accordion-header`));
  return out;
}

async function entryTexts() {
  const ids = await user.findAll('.accordion-item.open .version-list button');
  const out = [];
  for (let i = 1; i <= ids.length; i++) out.push(await user.text(`.accordion-item.open .version-list li:nth-child(${i}) button`));
  return out;
}
