// The page bridge in the real window: a reload during a render, reloads
// while the file dialog is open, a document replaced without a load, starts
// of a document posted by the page itself, Back and Forward, messages that
// hold unpaired surrogates, and messages nested far too deep.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Tool, makeSandbox } from './lib/tool.mjs';
import {
  PageUser,
  byText,
  until,
  setScene,
  processesOf,
  realRenderer,
  installSceneSwitch,
  startWithSceneSwitch,
} from './lib/page_ui.mjs';
import { haveXdotool, ownDisplay, keys, windowsOf, fileDialogShown } from './lib/display.mjs';

const MESSAGE = '.render-status-area .status-message';
const RUN = '.render-button.start';
const DONE = /^Render completed successfully!/;
const DROPPED = /^\[WARN\] The answer to call \d+ of an earlier document of the page was dropped$/;
const SCANNED = byText('button', 'Launch Lumivex 2025.1');
// A new document, not the one the marker was set in, has loaded.
const RELOADED = "window.__left === undefined && document.readyState === 'complete' && !!window.__VIDURUZ__";

let sandbox;
let tool;
let user;
before(async () => {
  ({ sandbox, tool, user } = await startWithSceneSwitch());
});
after(async () => {
  await tool?.stop();
});

test('a call holding an unpaired surrogate is answered once, the surrogate read as U+FFFD', async () => {
  const answers = await tool.execAsync(`
    const b = window.__VIDURUZ__;
    const lone = String.fromCharCode(0xd800);
    const got = [];
    // A call still pending after 20 s counts as never answered (within the
    // driver's 30 s for a script).
    const settle = (p) => Promise.race([
      p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error })),
      new Promise((r) => setTimeout(() => r('pending'), 20000)),
    ]);
    b.listen('status_update', (e) => got.push(e.payload)).then(async (unlisten) => {
      const out = await Promise.all([
        settle(b.invoke('plugin:event|emit', { event: 'status_update', payload: 'a' + lone + 'b' })),
        settle(b.invoke('get_os_username', { ['ignored' + lone]: 1 })),
        settle(b.invoke('stop_render' + lone)),
      ]);
      await unlisten();
      done({ out, got });
    }, (e) => done(String(e)));`);
  assert.deepEqual(answers, {
    out: [
      { ok: true, value: null },
      { ok: true, value: 'demo' },
      { ok: false, error: 'Command stop_render\uFFFD not found' },
    ],
    got: ['a\uFFFDb'],
  });
});

test('a message posted raw with a lone surrogate before its id is read whole and answered', async () => {
  const seen = await tool.execAsync(`
    const lone = String.fromCharCode(0xd800);
    const seen = { events: [], warnings: [] };
    // The host answers a message without a token to no document: the page says so.
    const warn = console.warn;
    console.warn = (...a) => { seen.warnings.push(a.join(' ')); warn.apply(console, a); };
    let poll;
    const finish = () => { clearInterval(poll); console.warn = warn; done(seen); };
    const timer = setTimeout(finish, 20000);
    window.__VIDURUZ__.listen('status_update', (e) => seen.events.push(e.payload)).then(() => {
      window.webkit.messageHandlers.viduruz.postMessage(
        '{"cmd":"plugin:event|emit","args":{"event":"status_update","payload":"a' + lone + 'b"},"id":77}');
      poll = setInterval(() => {
        if (seen.events.length && seen.warnings.some((w) => w.includes('call 77'))) {
          clearTimeout(timer);
          finish();
        }
      }, 20);
    }, (e) => done(String(e)));`);
  assert.deepEqual(seen.events, ['a\uFFFDb']);
  assert.deepEqual(seen.warnings, ['host answer to call 77 of an earlier document dropped']);
});

test('after a reload during a render, the new page gets its own render\'s answer, not the old one\'s', async () => {
  // Each render ends on the test's cue: the old page's fails, the new page's succeeds.
  const cue = (name) => path.join(sandbox.root, name);
  const start = 'out Lumivex Commandline Renderer - Application start\nout License acquired\n';
  setScene(sandbox, '2025.1', `${start}waitfile ${cue('old-render-ends')}\nexit 3\n`);
  setScene(sandbox, '2025.2', `${start}waitfile ${cue('new-render-ends')}\n`);
  // Both pages make the same calls, so both renders get the same call id.
  const freshPage = async (version) => {
    await tool.exec('window.__left = true; location.reload()');
    await tool.waitFor(RELOADED);
    await user.waitForText('.status-area .status-message', /^Select an application/);
    await user.click(byText('button', 'Commandline Test'));
    await user.click(byText('option', `Commandline ${version}`));
  };
  const render = async (version) => {
    await user.click(RUN);
    await user.waitForText(RUN, 'Rendering...');
    await until(() => processesOf(realRenderer(sandbox, version)).length > 0, `the renderer of ${version} to start`);
  };
  await freshPage('2025.1');
  await render('2025.1');
  await freshPage('2025.2');
  await user.recordTexts(MESSAGE);
  await render('2025.2');

  // The new page's call waits while the old one is answered.
  const dropped = () => tool.stdoutLines().filter((l) => DROPPED.test(l)).length;
  const droppedBefore = dropped();
  fs.writeFileSync(cue('old-render-ends'), '');
  await until(async () => dropped() > droppedBefore || (await user.text(RUN)) !== 'Rendering...', 'the old page\'s answer');
  assert.equal(await user.text(RUN), 'Rendering...');
  assert.ok(dropped() > droppedBefore, 'no line about the dropped answer');
  fs.writeFileSync(cue('new-render-ends'), '');
  await user.waitForText(MESSAGE, DONE, 20000);
  const shown = await user.seenTexts(MESSAGE);
  assert.deepEqual(shown.filter((t) => t.startsWith('Error')), [], JSON.stringify(shown));
  setScene(sandbox, '2025.1', null);
  setScene(sandbox, '2025.2', null);
});

test('reloads while the file dialog is open: the live page is answered once it has closed, and never for the pages before it', { skip: !haveXdotool && 'xdotool is not installed' }, async () => {
  const display = await ownDisplay();
  const ownSandbox = makeSandbox();
  installSceneSwitch(ownSandbox);
  const own = await Tool.start({ sandbox: ownSandbox, extraEnv: { DISPLAY: display.name } });
  try {
    // The first page's render ends while the dialog is open: its answer is
    // for a page that has gone by the time the dialog closes.
    const cue = path.join(ownSandbox.root, 'render-ends');
    setScene(ownSandbox, '2025.1', `out Lumivex Commandline Renderer - Application start\nout License acquired\nwaitfile ${cue}\n`);
    await new PageUser(own).find(SCANNED);
    const lvx = (await own.invoke('scan_lvx_installations')).value.find((i) => i.version === '2025.1' && i.launch_type === 'LVX');
    await own.exec(
      `window.__left = true;
       window.__VIDURUZ__.invoke('run_commandline_render', { installation: arguments[0], filePath: '/scene.lvx', forceStandardOutput: false }).catch(() => {});
       window.__VIDURUZ__.invoke('browse_for_file').catch(() => {});`,
      [lvx],
    );
    await fileDialogShown(display.name, own);
    await until(() => processesOf(realRenderer(ownSandbox, '2025.1')).length > 0, 'the render to start');
    fs.writeFileSync(cue, '');
    await until(() => own.stdoutLines().some((l) => l.startsWith('[Debug] Command stderr:')), 'the render to end');
    // Reloaded by the page's script, then by the automation; each new
    // document's calls, its start-up's and one of the test's, are held.
    const reloads = [() => own.exec('location.reload()'), () => own.request('POST', `/session/${own.session}/refresh`, {})];
    for (const reload of reloads) {
      await reload();
      await own.waitFor(RELOADED);
      await own.exec(
        `window.__left = true;
         window.__earlier = [];
         const warn = console.warn;
         console.warn = (...a) => { if (/earlier document/.test(a.join(' '))) window.__earlier.push(a.join(' ')); warn.apply(console, a); };
         window.__VIDURUZ__.invoke('get_os_username').then((v) => { window.__got = v; });`,
      );
    }
    keys(display.name, ['key', 'Escape']);
    await until(() => windowsOf(display.name, own) === 1, 'the file dialog to close');
    const user = new PageUser(own);
    await user.find(SCANNED);
    assert.equal(await own.waitFor('window.__got'), 'demo');
    assert.deepEqual(await own.invoke('get_os_username'), { ok: true, value: 'demo' });
    // The answers for the earlier pages were dropped by the host, not sent to this one.
    assert.deepEqual(await own.exec('return window.__earlier'), []);
  } finally {
    await own.stop();
    display.stop();
  }
});

test('a document replaced by a javascript: URL without a load is answered', async () => {
  await tool.exec(`location.href = 'javascript:"<p>replaced</p>"'`);
  await tool.waitFor("document.body && document.body.textContent === 'replaced' && !!window.__VIDURUZ__");
  assert.deepEqual(await tool.invoke('get_os_username'), { ok: true, value: 'demo' });
  // And the page loaded after it.
  await tool.exec('window.__left = true; location.reload()');
  await tool.waitFor(RELOADED);
  await user.find(SCANNED);
  assert.deepEqual(await tool.invoke('get_os_username'), { ok: true, value: 'demo' });
});

test('a document\'s start posted by the page\'s own script, or by a frame it made, changes nothing: the page is still answered', async () => {
  const refused = () => tool.stdoutLines().filter((l) => l === "[WARN] A document's start that its bridge did not send was dropped").length;
  const before = refused();
  await tool.exec(`
    window.webkit.messageHandlers.viduruz.postMessage(JSON.stringify({ doc: 'posted by the page', start: true }));
    const frame = document.createElement('iframe');
    document.body.appendChild(frame);
    frame.contentWindow.webkit.messageHandlers.viduruz.postMessage(JSON.stringify({ doc: 'posted by a frame', start: true }));
    frame.remove();`);
  assert.deepEqual(await tool.invoke('get_os_username'), { ok: true, value: 'demo' });
  // The host's lines reach its output file a moment after they are printed.
  await until(() => refused() - before >= 2, 'the two starts to be dropped');
  assert.equal(refused() - before, 2);
});

test('a document shown again by Back or Forward starts afresh and is answered', async () => {
  const LOADED = (search) =>
    `location.search === '${search}' && document.readyState === 'complete' && !!window.__VIDURUZ__`;
  // The page's start-up calls are answered once its scan shows the entries.
  const startedAfresh = async (step) => {
    assert.equal(await tool.exec('return window.__left === undefined'), true, `${step}: the earlier state came back`);
    await user.find(SCANNED);
    assert.deepEqual(await tool.invoke('get_os_username'), { ok: true, value: 'demo' }, step);
    await tool.exec('window.__left = true');
  };
  await tool.exec('window.__left = true');
  await tool.exec("location.href = 'viduruz://localhost/index.html?second'");
  await tool.waitFor(LOADED('?second'));
  await startedAfresh('navigation');
  for (const [step, search] of [['back', ''], ['forward', '?second']]) {
    await tool.request('POST', `/session/${tool.session}/${step}`, {});
    await tool.waitFor(LOADED(search));
    await startedAfresh(step);
  }
});

test('a message nested 60,000 levels deep is refused, the host goes on and still cleans up at close', async () => {
  const appdata = sandbox.env.APPDATA;
  const lvx = (await tool.invoke('scan_lvx_installations')).value.find((i) => i.launch_type === 'LVX');
  const reset = await tool.invoke('preference_reset_test', { installation: lvx });
  assert.equal(reset.ok, true, JSON.stringify(reset));
  assert.ok(fs.existsSync(path.join(appdata, 'Varnix_old')));

  // Through the bridge, deeper than the limit but within what the page's JSON
  // writer allows, then straight to the message handler as any script could.
  const refused = await tool.execAsync(`
    let payload = [];
    for (let i = 0; i < 600; i++) payload = [payload];
    window.__VIDURUZ__.invoke('plugin:event|emit', { event: 'status_update', payload }).then(
      () => done('resolved'), (e) => done(e));`);
  assert.equal(refused, 'invalid page message: it nests deeper than 512 levels');
  await tool.exec(`window.webkit.messageHandlers.viduruz.postMessage(
    '{"id":1,"cmd":"plugin:event|emit","args":{"event":"status_update","payload":' +
    '['.repeat(60000) + ']'.repeat(60000) + '}}');`);
  assert.deepEqual(await tool.invoke('get_os_username'), { ok: true, value: 'demo' });

  assert.equal(await tool.closeWindow(), 0);
  assert.ok(!fs.existsSync(path.join(appdata, 'Varnix_old')), 'the preferences were not put back');
  assert.ok(tool.stdoutLines().includes('[CLEANUP] Successfully restored original preferences'));
});
