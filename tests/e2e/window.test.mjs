// The real program under Xvfb, driven through WebDriver.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Tool, repo, buildDir } from './lib/tool.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The page build's output that this build directory embedded (its own copy).
function pageDir() {
  const cache = fs.readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
  return /^VVT_PAGE_DIR:PATH=(.*)$/m.exec(cache)[1];
}

// What the build stored in the program, entry by entry.
function storedEntry(name) {
  const summary = JSON.parse(fs.readFileSync(path.join(buildDir, 'embedded_assets.json'), 'utf8'));
  return summary.entries.find((e) => e.path === name);
}

// The plugin commands the manifest's capability grants.
function admittedCommands() {
  const sets = JSON.parse(fs.readFileSync(path.join(repo, 'manifest/permissions.json'), 'utf8')).sets;
  const cap = JSON.parse(fs.readFileSync(path.join(repo, 'manifest/capabilities/main.json'), 'utf8'));
  const out = new Set();
  const resolve = (name) => {
    const set = sets[name];
    for (const c of set.commands || []) out.add(`plugin:${set.plugin}|${c}`);
    for (const i of set.includes || []) resolve(i);
  };
  cap.permissions.forEach(resolve);
  return [...out];
}

let tool;
before(async () => {
  tool = await Tool.start();
});
after(async () => {
  await tool?.stop();
});

test('the page comes from the table inside the program', async () => {
  assert.equal(await tool.exec('return location.href'), 'viduruz://localhost/index.html');
  const size = (url) =>
    tool.execAsync(`fetch(arguments[0]).then((r) => r.arrayBuffer()).then((b) => done(b.byteLength), (e) => done('failed: ' + e))`, [url]);
  const index = storedEntry('/index.html').bytes;
  assert.equal(await size('/index.html'), index);
  const served = await tool.execAsync(`fetch('/index.html').then((r) => r.text()).then(done, (e) => done('failed: ' + e))`);
  assert.equal(served, fs.readFileSync(path.join(pageDir(), 'index.html'), 'utf8'));
  // Percent-decoding and the last-resort fall-back, as the web view sees them.
  assert.equal(await size('/LVX%20Icon.png'), storedEntry('/LVX Icon.png').bytes);
  assert.equal(await size('/no/such/page'), index);
  const html = await tool.execAsync(`fetch('/').then((r) => done(r.headers.get('content-type')), (e) => done(String(e)))`);
  assert.equal(html, 'text/html');
  assert.equal(await tool.exec('return document.title !== undefined && window.innerWidth > 0'), true);
});

test('the window never leaves the application page', async () => {
  // A file dropped on the window arrives as such a navigation.
  for (const target of ['about:blank', 'file:///etc/hostname']) {
    await tool.exec('location.href = arguments[0]', [target]);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await tool.exec('return location.href'), 'viduruz://localhost/index.html', target);
  }
  assert.equal(await tool.exec("return typeof window.__VIDURUZ__.invoke"), 'function');
});

test('program commands reach the dispatcher and resolve the page call', async () => {
  assert.deepEqual(await tool.invoke('get_os_username'), { ok: true, value: 'demo' });
  // A background command answers from a worker thread.
  const scan = await tool.invoke('scan_lvx_installations');
  assert.equal(scan.ok, true, JSON.stringify(scan));
  assert.ok(scan.value.length > 0);
  // Key order as the page sees it (WebDriver's own transfer does not keep it).
  const keys = await tool.execAsync(
    `window.__VIDURUZ__.invoke('scan_lvx_installations').then((v) => done(Object.keys(v[0])), (e) => done(String(e)))`,
  );
  assert.deepEqual(keys, ['version', 'executable_path', 'app_data_path', 'launch_type']);
  const bad = await tool.invoke('collect_data_and_launch_app', { targetPath: 5 });
  assert.equal(bad.ok, false);
  assert.match(bad.error, /^invalid args `installation` for command `collect_data_and_launch_app`/);
});

test('plugin calls pass the permission check; unknown names are not found', async () => {
  for (const name of ['plugin:shell|execute', 'plugin:shell|open', 'plugin:dialog|open', 'plugin:dialog|message']) {
    assert.deepEqual(await tool.invoke(name), { ok: false, error: `Command ${name} not allowed by ACL` });
  }
  assert.deepEqual(await tool.invoke('no_such_command'), { ok: false, error: 'Command no_such_command not found' });

  const admitted = admittedCommands();
  assert.equal(admitted.length, 103);
  const answers = await tool.execAsync(
    `Promise.all(arguments[0].map((n) => window.__VIDURUZ__.invoke(n, {}).then(() => 'ok', (e) => String(e)))).then(done)`,
    [admitted.filter((n) => !/\|(exit|restart|open_url|reveal_in_file_manager)$/.test(n))],
  );
  for (const a of answers) assert.doesNotMatch(a, /not allowed by ACL/);
});

test('events reach listeners in the order they were sent', async () => {
  const ready = await tool.execAsync(`
    window.__e2e = { a: [], b: [] };
    Promise.all([
      window.__VIDURUZ__.listen('status_update', (e) => window.__e2e.a.push(e.payload)),
      window.__VIDURUZ__.listen('status_update', (e) => window.__e2e.b.push(e.payload)),
    ]).then((u) => { window.__e2e.unlisten = u; done(true); }, (e) => done(String(e)));`);
  assert.equal(ready, true);

  // From the page through the host, then from a background command.
  await tool.execAsync(`
    Promise.all(Array.from({ length: 100 }, (_, i) =>
      window.__VIDURUZ__.invoke('plugin:event|emit', { event: 'status_update', payload: 'n' + i }))).then(() => done(true));`);
  await tool.waitFor('window.__e2e.a.length >= 100');
  assert.deepEqual(await tool.exec('return window.__e2e.a.slice(0, 100)'), Array.from({ length: 100 }, (_, i) => 'n' + i));

  const installations = (await tool.invoke('scan_lvx_installations')).value;
  const lvx = installations.find((i) => i.version === '2025.1' && i.launch_type === 'LVX');
  const target = path.join(tool.sandbox.env.USERPROFILE, 'Desktop', 'Varnix Viduruz Log Files (demo)');
  await tool.exec('window.__e2e.a = []; window.__e2e.b = [];');
  const collected = await tool.invoke('collect_data_and_launch_app', { installation: lvx, targetPath: target });
  assert.equal(collected.ok, true, JSON.stringify(collected));
  await tool.waitFor(`window.__e2e.a.includes('Launching Lumivex 2025.1...')`);
  const { a, b } = await tool.exec('return { a: window.__e2e.a, b: window.__e2e.b }');
  assert.deepEqual(a.slice(0, 2), [`Using target directory: ${target}`, 'Attempting initial log copy for Lumivex 2025.1']);
  assert.ok(a.indexOf('Generating system info...') < a.indexOf('Launching Lumivex 2025.1...'));
  assert.deepEqual(b.slice(0, a.length), a);

  // After unlisten nothing more arrives.
  await tool.execAsync('Promise.all(window.__e2e.unlisten.map((u) => u())).then(() => done(true))');
  await tool.exec('window.__e2e.a = [];');
  await tool.invoke('plugin:event|emit', { event: 'status_update', payload: 'late' });
  await sleep(300);
  assert.deepEqual(await tool.exec('return window.__e2e.a'), []);
});

test('the window opens centred at 650 x 725 and keeps at least 625 x 700', async () => {
  assert.deepEqual(await tool.exec('return [window.innerWidth, window.innerHeight]'), [650, 725]);
  const rect = await tool.windowRect();
  const [sw, sh] = await tool.exec('return [screen.width, screen.height]');
  assert.ok(Math.abs(rect.x - (sw - rect.width) / 2) <= 1 && Math.abs(rect.y - (sh - rect.height) / 2) <= 1,
    `window at ${rect.x},${rect.y} (${rect.width} x ${rect.height}) on a ${sw} x ${sh} screen`);
  assert.equal(await tool.exec('return document.title.length >= 0'), true);
  await tool.windowRect({ width: 300, height: 300 });
  const [w, h] = await tool.innerSize([625, 700]);
  assert.ok(w >= 625 && h >= 700, `inner size ${w} x ${h}`);
  assert.deepEqual([w, h], [625, 700]);
  await tool.windowRect({ width: 900, height: 800 });
  assert.deepEqual(await tool.innerSize([900, 800]), [900, 800]);
});
