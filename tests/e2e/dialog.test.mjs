// The real file dialog of browse_for_file, answered by typing into it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Tool } from './lib/tool.mjs';
import { haveXdotool, ownDisplay, keys, fileDialogShown } from './lib/display.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let tool;
let display;
after(async () => {
  await tool?.stop();
  display?.stop();
});

test('browse_for_file answers the chosen file, and a cancel', { skip: !haveXdotool && 'xdotool is not installed' }, async () => {
  display = await ownDisplay();
  tool = await Tool.start({ extraEnv: { DISPLAY: display.name } });
  const scene = path.join(tool.sandbox.root, 'My Scene.lvx');
  fs.writeFileSync(scene, 'out hello\n');

  const picked = tool.invoke('browse_for_file');
  await fileDialogShown(display.name, tool);
  keys(display.name, ['type', '/']);
  await sleep(500);
  keys(display.name, ['type', '--delay', '20', scene.slice(1)], ['key', 'Return']);
  assert.deepEqual(await picked, { ok: true, value: scene });

  const cancelled = tool.invoke('browse_for_file');
  await fileDialogShown(display.name, tool);
  keys(display.name, ['key', 'Escape']);
  assert.deepEqual(await cancelled, { ok: false, error: 'No file selected' });

  // The window is still usable afterwards.
  assert.deepEqual(await tool.invoke('get_os_username'), { ok: true, value: 'demo' });
});
