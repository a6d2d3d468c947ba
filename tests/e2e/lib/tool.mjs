// Starts the real program through WebKitWebDriver and drives its window.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '../../..');
export const buildDir = path.resolve(process.env.VVT_E2E_BUILD_DIR || path.join(repo, 'build'));
export const toolBinary = process.env.VVT_E2E_TOOL || path.join(buildDir, 'viduruz-tool');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A demo machine from scripts/demo-sandbox.sh: its exported variables.
export function makeSandbox() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vvt-e2e-'));
  const dir = path.join(root, 'machine');
  const out = execFileSync('bash', [path.join(repo, 'scripts/demo-sandbox.sh'), dir], {
    env: { ...process.env, VVT_STANDINS_DIR: path.join(buildDir, 'standins') },
    encoding: 'utf8',
  });
  const env = {};
  for (const line of out.split('\n')) {
    const m = /^export ([A-Za-z_]+)=(.*)$/.exec(line);
    if (!m) continue;
    // The values are shell-quoted; let the shell read them back.
    env[m[1]] = execFileSync('bash', ['-c', `${line}; printf %s "$${m[1]}"`], { encoding: 'utf8' });
  }
  return { root, dir, env };
}

// A driver left behind by a failed run would hold the display and the port.
const drivers = new Set();
process.on('exit', () => {
  for (const d of drivers) d.kill();
});

export class Tool {
  static async start({ sandbox, extraEnv = {}, ready = 'document.readyState === "complete" && !!window.__VIDURUZ__' } = {}) {
    const tool = new Tool();
    tool.sandbox = sandbox || makeSandbox();
    tool.runDir = fs.mkdtempSync(path.join(tool.sandbox.root, 'run-'));
    tool.port = await freePort();
    tool.driver = spawn('WebKitWebDriver', [`--port=${tool.port}`], {
      env: {
        ...process.env,
        ...tool.sandbox.env,
        VARNIX_VIDURUZ_AUTOMATION: '1',
        VVT_E2E_RUN_DIR: tool.runDir,
        VVT_E2E_TOOL: toolBinary,
        ...extraEnv,
      },
      stdio: ['ignore', 'ignore', 'ignore'],
    });
    drivers.add(tool.driver);
    // A driver left running must not keep the test file's process alive.
    tool.driver.unref();
    tool.base = `http://127.0.0.1:${tool.port}`;
    try {
      for (let i = 0; ; i++) {
        try {
          const r = await fetch(tool.base + '/status');
          if (r.ok) break;
        } catch {}
        if (i > 100) throw new Error('WebKitWebDriver did not start');
        await sleep(100);
      }
      const created = await tool.request(
        'POST',
        '/session',
        {
          capabilities: {
            alwaysMatch: {
              'webkitgtk:browserOptions': { binary: path.join(here, '..', 'launch-tool.sh'), args: [] },
            },
          },
        },
        60000,
      );
      tool.session = created.sessionId;
      await tool.waitFor(ready);
    } catch (e) {
      // Say what became of the program, then leave nothing of it running.
      const started = fs.existsSync(path.join(tool.runDir, 'started'));
      const report =
        `${e.message}; the program ${started ? 'was started' : 'was never started'}, ` +
        `exit code: ${tool.readRun('rc').trim() || 'none'}, stderr: ${tool.stderrText().slice(-2000)}`;
      await tool.stop();
      throw new Error(report);
    }
    return tool;
  }

  async request(method, url, body, timeoutMs = 300000) {
    const r = await fetch(this.base + url, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
    const json = await r.json();
    if (!r.ok) throw new Error(`${method} ${url}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  exec(script, args = []) {
    return this.request('POST', `/session/${this.session}/execute/sync`, { script, args });
  }

  // `script` ends by calling done(value).
  execAsync(script, args = []) {
    return this.request('POST', `/session/${this.session}/execute/async`, {
      script: `const done = arguments[arguments.length - 1]; ${script}`,
      args,
    });
  }

  // A page call through the bridge: {ok, value} or {ok: false, error}.
  invoke(name, args = {}) {
    return this.execAsync(
      `window.__VIDURUZ__.invoke(arguments[0], arguments[1]).then(
         (value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
      [name, args],
    );
  }

  async waitFor(expression, timeoutMs = 20000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const value = await this.exec(`return (${expression});`);
      if (value) return value;
      if (Date.now() > end) throw new Error(`timed out waiting for ${expression}`);
      await sleep(100);
    }
  }

  // The page's inner size once it is `want`, or the last one seen when it
  // does not get there: a new window size reaches the page a little later.
  async innerSize(want, timeoutMs = 20000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const size = await this.exec('return [window.innerWidth, window.innerHeight]');
      if ((size[0] === want[0] && size[1] === want[1]) || Date.now() > end) return size;
      await sleep(100);
    }
  }

  windowRect(rect) {
    if (rect) return this.request('POST', `/session/${this.session}/window/rect`, rect);
    return this.request('GET', `/session/${this.session}/window/rect`);
  }

  // Closes the window as the user would and waits for the process to end.
  async closeWindow(timeoutMs = 30000) {
    try {
      await this.request('DELETE', `/session/${this.session}/window`);
    } catch {
      // The program may be gone before the answer.
    }
    return this.waitForExit(timeoutMs);
  }

  async waitForExit(timeoutMs = 30000) {
    const rcFile = path.join(this.runDir, 'rc');
    const end = Date.now() + timeoutMs;
    while (!fs.existsSync(rcFile) || fs.readFileSync(rcFile, 'utf8').trim() === '') {
      if (Date.now() > end) throw new Error('the program did not end');
      await sleep(100);
    }
    return Number(fs.readFileSync(rcFile, 'utf8').trim());
  }

  stdoutLines() {
    return this.readRun('stdout').split('\n').filter((l) => l !== '');
  }
  // The last `bytes` of the program's standard output: a flood of lines
  // makes the whole too large to read each time.
  stdoutTail(bytes = 64 * 1024) {
    const file = path.join(this.runDir, 'stdout');
    if (!fs.existsSync(file)) return '';
    const fd = fs.openSync(file, 'r');
    try {
      const size = fs.fstatSync(fd).size;
      const length = Math.min(size, bytes);
      const buffer = Buffer.alloc(length);
      fs.readSync(fd, buffer, 0, length, size - length);
      return buffer.toString('utf8');
    } finally {
      fs.closeSync(fd);
    }
  }
  stderrText() {
    return this.readRun('stderr');
  }
  readRun(name) {
    const f = path.join(this.runDir, name);
    return fs.existsSync(f) ? fs.readFileSync(f, 'utf8') : '';
  }

  async stop() {
    try {
      if (this.session) await this.request('DELETE', `/session/${this.session}`, undefined, 30000);
    } catch {}
    const pidFile = path.join(this.runDir, 'pid');
    if (fs.existsSync(pidFile) && !fs.existsSync(path.join(this.runDir, 'rc'))) {
      try {
        process.kill(Number(fs.readFileSync(pidFile, 'utf8')), 'SIGKILL');
      } catch {}
    }
    this.driver.kill();
    drivers.delete(this.driver);
    // Programs the tool started and left running (the application of a
    // collection, msinfo32) may still be writing there: a folder that gained
    // an entry while it was being removed is tried again.
    fs.rmSync(this.sandbox.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}
