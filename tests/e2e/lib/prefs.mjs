// The preference folders and the lines of the window's close, for the tests
// of the close and of the preference-reset test.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Tool } from './tool.mjs';
import { until, processEnded } from './page_ui.mjs';

// Bounds for waits on other processes, generous for a loaded machine.
export const LONG = 60000;
export const CLOSING = '[INFO] Application window is closing, performing cleanup...';
export const RENDER_CLEANUP = '[INFO] Application exiting, cleaning up any active render processes...';
export const RECORD = '.varnix-viduruz-preference-reset';

// Once the page's start-up scan has been answered, so its console lines
// come before the close's, however slow the machine. `tools` gets the tool,
// for the test's after hook.
export async function startTool(tools, options) {
  const tool = await Tool.start(options);
  tools.push(tool);
  await tool.waitFor("!!document.querySelector('#pref-reset-toggle, .error-message')");
  return tool;
}

// Every file below a folder with its contents, by relative path.
export function files(dir, prefix = '', out = {}) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) files(p, `${prefix}${e.name}/`, out);
    else out[prefix + e.name] = fs.readFileSync(p, 'utf8');
  }
  return out;
}

// The lines of the close, from its first line to the render clean-up's.
export function closeLines(tool) {
  const lines = tool.stdoutLines();
  const from = lines.indexOf(CLOSING);
  assert.ok(from >= 0, lines.join('\n'));
  const to = lines.indexOf(RENDER_CLEANUP, from);
  assert.ok(to > from, lines.join('\n'));
  return lines.slice(from, to + 1);
}

// Waits for the program named by the test's record to end.
export async function recordedProgramEnded(appdata) {
  const record = fs.readFileSync(path.join(appdata, 'Varnix_old', RECORD), 'utf8');
  const program = /^program: (\d+) /m.exec(record);
  assert.ok(program, record);
  await until(() => processEnded(program[1]), `the recorded program ${program[1]} to end`, LONG);
}

export async function lumivex(tool) {
  const installations = (await tool.invoke('scan_lvx_installations')).value;
  return installations.find((i) => i.launch_type === 'LVX' && i.version === '2025.1');
}

export async function startTest(tool, installation) {
  const answer = await tool.invoke('preference_reset_test', { installation });
  assert.ok(answer.ok, JSON.stringify(answer));
  const varnix = path.join(tool.sandbox.env.APPDATA, 'Varnix');
  await until(() => fs.existsSync(varnix), 'the application to make a new Varnix folder', LONG);
}
