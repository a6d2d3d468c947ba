// The page as a user meets it: real clicks through WebDriver, the text the
// window shows, and fixtures that make the renderer stand-in play a scene of
// the test's choosing.
import fs from 'node:fs';
import path from 'node:path';
import { Tool, makeSandbox } from './tool.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

// Polls `probe` until it gives a truthy value; the last value goes into the error.
export async function until(probe, what, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e.message; // an element replaced between two calls: try again
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await sleep(50);
  }
}

export const byText = (tag, text) => ({ using: 'xpath', value: `//${tag}[normalize-space(.)=${xpathLiteral(text)}]` });
const byCss = (css) => ({ using: 'css selector', value: css });

function xpathLiteral(text) {
  if (!text.includes("'")) return `'${text}'`;
  return `concat('${text.split("'").join(`', "'", '`)}')`;
}

export class PageUser {
  constructor(tool) {
    this.tool = tool;
  }

  #url(rest) {
    return `/session/${this.tool.session}${rest}`;
  }

  // Element ids for a CSS selector or a {using, value} locator; none is an empty list.
  async findAll(locator) {
    const found = await this.tool.request('POST', this.#url('/elements'), typeof locator === 'string' ? byCss(locator) : locator);
    return found.map((e) => e[ELEMENT_KEY]);
  }

  async find(locator) {
    return until(async () => (await this.findAll(locator))[0], `an element ${JSON.stringify(locator)}`);
  }

  async click(locator) {
    const id = await this.find(locator);
    await this.tool.request('POST', this.#url(`/element/${id}/click`), {});
  }

  // The element's rendered text, white space collapsed as the user reads it.
  async text(locator) {
    const id = await this.find(locator);
    return (await this.tool.request('GET', this.#url(`/element/${id}/text`))).replace(/\s+/g, ' ').trim();
  }

  async enabled(locator) {
    const id = await this.find(locator);
    return this.tool.request('GET', this.#url(`/element/${id}/enabled`));
  }

  async selected(locator) {
    const id = await this.find(locator);
    return this.tool.request('GET', this.#url(`/element/${id}/selected`));
  }

  async classes(locator) {
    const id = await this.find(locator);
    const value = await this.tool.request('GET', this.#url(`/element/${id}/attribute/class`));
    return (value || '').split(/\s+/).filter(Boolean);
  }

  async count(locator) {
    return (await this.findAll(locator)).length;
  }

  // Waits until the element's text equals `expected` (a string) or matches it (a RegExp).
  async waitForText(locator, expected, timeoutMs) {
    const fits = (t) => (expected instanceof RegExp ? expected.test(t) : t === expected);
    return until(
      async () => {
        const ids = await this.findAll(locator);
        if (ids.length === 0) return false;
        const t = await this.text(locator);
        return fits(t) ? t : false;
      },
      `${JSON.stringify(locator)} to show ${expected}`,
      timeoutMs,
    );
  }

  // Records every text a status message shows, however briefly, from now on.
  async recordTexts(css) {
    await this.tool.exec(
      `const css = arguments[0];
       window.__seen = window.__seen || {};
       const seen = (window.__seen[css] = []);
       const note = () => {
         const el = document.querySelector(css);
         const t = el ? el.innerText.replace(/\\s+/g, ' ').trim() : null;
         if (t !== null && seen[seen.length - 1] !== t) seen.push(t);
       };
       note();
       new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });`,
      [css],
    );
  }

  seenTexts(css) {
    return this.tool.exec('return window.__seen[arguments[0]]', [css]);
  }

  // Moves the pointer off the page's controls, so no hover colour shows. Two
  // moves: a click does not tell the driver where the pointer went, and a
  // move to where the driver thinks it already is does nothing.
  async parkPointer() {
    const move = (x) => ({ type: 'pointerMove', x, y: 2, origin: 'viewport' });
    await this.tool.request('POST', this.#url('/actions'), {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [move(3), move(2)] }],
    });
  }

  // The window's content as PNG bytes.
  async screenshot(file) {
    const png = Buffer.from(await this.tool.request('GET', this.#url('/screenshot')), 'base64');
    if (file) {
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, png);
    }
    return png;
  }
}

// Lines of a ".calls" file, each the JSON array of one start's arguments.
export function readCalls(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

export function installationDir(sandbox, version) {
  return path.join(sandbox.env.ProgramFiles, `Varnix Lumivex ${version}`);
}

// Puts a switch in front of the renderer stand-in of every installation: with
// a scene set by setScene, "-render ANY" plays that scene; otherwise the
// stand-in gets its arguments unchanged. The stand-in itself (with its
// settings and its ".calls") moves to "e2e-renderer/Commandline.exe", so it
// still runs under its own name.
export function installSceneSwitch(sandbox) {
  const root = sandbox.env.ProgramFiles;
  for (const name of fs.readdirSync(root)) {
    const dir = path.join(root, name);
    const renderer = path.join(dir, 'Commandline.exe');
    if (!fs.existsSync(renderer)) continue;
    const real = path.join(dir, 'e2e-renderer');
    fs.mkdirSync(real);
    fs.renameSync(renderer, path.join(real, 'Commandline.exe'));
    if (fs.existsSync(renderer + '.standin')) fs.renameSync(renderer + '.standin', path.join(real, 'Commandline.exe.standin'));
    fs.writeFileSync(
      renderer,
      `#!/bin/sh
here=$(dirname "$0")
if [ "$1" = "-render" ] && [ -f "$here/e2e-scene.lvx" ]; then
  shift 2
  exec "$here/e2e-renderer/Commandline.exe" -render "$here/e2e-scene.lvx" "$@"
fi
exec "$here/e2e-renderer/Commandline.exe" "$@"
`,
      { mode: 0o755 },
    );
  }
}

// `scene` is the script text, or null for the scene the tool asks for.
export function setScene(sandbox, version, scene) {
  const file = path.join(installationDir(sandbox, version), 'e2e-scene.lvx');
  if (scene === null) fs.rmSync(file, { force: true });
  else fs.writeFileSync(file, scene);
}

export function rendererCalls(sandbox, version) {
  return readCalls(path.join(installationDir(sandbox, version), 'e2e-renderer', 'Commandline.exe.calls'));
}

// Whether a process has ended: gone, or a zombie nobody has collected yet.
export function processEnded(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return /^[ZX]/.test(stat.slice(stat.lastIndexOf(')') + 2));
  } catch {
    return true;
  }
}

// Process ids of running processes started from `exe`.
export function processesOf(exe) {
  const out = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (fs.readlinkSync(`/proc/${pid}/exe`) !== exe) continue;
    } catch {
      continue; // gone meanwhile, or not ours to read
    }
    if (!processEnded(pid)) out.push(Number(pid));
  }
  return out;
}

export function realRenderer(sandbox, version) {
  return path.join(installationDir(sandbox, version), 'e2e-renderer', 'Commandline.exe');
}

// The block of the last "Block i/N" line the host has handled (0 for none),
// of any N or of the one given.
export function latestBlock(tool, of = null) {
  const pattern = new RegExp(`\\[Debug\\] Stdout: Block (\\d+)/${of ?? '\\d+'} `, 'g');
  const all = [...tool.stdoutTail().matchAll(pattern)];
  return all.length ? Number(all.at(-1)[1]) : 0;
}

// A render that shows progress and then runs until it is ended.
export const HANGING_SCENE = `out Lumivex Commandline Renderer - Application start
out License acquired
out Loading Project: C:\\Scenes\\long_render.lvx
out Rendering frame 1 of 1
out Rendering Phase: Main Render
out Block 3/8 rendered by device 0
hang
`;

// A renderer without a usable licence: it never gets past licensing.
export const LICENCE_SCENE = `out Lumivex Commandline Renderer - Application start
out Error running authentication
hang
`;

// The tool on a demo machine whose renderers play the scenes set by
// setScene, once its page has scanned.
export async function startWithSceneSwitch() {
  const sandbox = makeSandbox();
  installSceneSwitch(sandbox);
  const tool = await Tool.start({ sandbox });
  const user = new PageUser(tool);
  await user.waitForText('.status-area .status-message', /^Select an application/);
  return { sandbox, tool, user };
}
