// Start-up and size benchmark (not a test): time from process start to the
// page's first script, for viduruz-tool against a bare WebKitGTK window that
// loads the same page from disk; and the program's size against its stored
// page streams. Run through tests/e2e/bench/run.sh.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Tool, buildDir, toolBinary, makeSandbox } from '../lib/tool.mjs';

const runs = Number(process.env.VVT_BENCH_RUNS || 10);
const bare = process.env.VVT_BARE_WINDOW;
const cache = fs.readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
const pageDir = /^VVT_PAGE_DIR:PATH=(.*)$/m.exec(cache)[1];

// When the document's parser reached the end of the page: its inline start-up
// script has run by then. Wall-clock milliseconds, like the start stamp.
const firstScript = `const nav = performance.getEntriesByType('navigation')[0];
  return performance.timeOrigin + (window.__vvtFirstScript ? window.__vvtFirstScript - performance.timeOrigin : nav.domInteractive);`;

async function once(sandbox, extraEnv, ready) {
  const tool = await Tool.start({ sandbox, extraEnv, ready });
  try {
    await tool.waitFor('document.readyState === "complete"');
    const at = await tool.exec(firstScript);
    const started = Number(BigInt(fs.readFileSync(path.join(tool.runDir, 'started'), 'utf8').trim()) / 1000n) / 1000;
    return at - started;
  } finally {
    await tool.closeWindow(10000).catch(() => {});
    tool.driver.kill();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const sandbox = makeSandbox();
const ours = [];
const theirs = [];
const bareUrl = 'file://' + path.join(pageDir, 'index.html');
for (let i = 0; i < runs; i++) {
  // Alternate so both see the same machine state.
  ours.push(await once(sandbox, {}, 'document.readyState === "complete" && !!window.__VIDURUZ__'));
  theirs.push(await once(sandbox, { VVT_E2E_TOOL: bare, VVT_BARE_URL: bareUrl }, 'document.readyState === "complete"'));
}
fs.rmSync(sandbox.root, { recursive: true, force: true });

const summary = JSON.parse(fs.readFileSync(path.join(buildDir, 'embedded_assets.json'), 'utf8'));
const size = fs.statSync(toolBinary).size;
const stripped = path.join(path.dirname(bare), 'viduruz-tool.stripped');
execFileSync('strip', ['-o', stripped, toolBinary]);
const strippedSize = fs.statSync(stripped).size;

const ms = (x) => x.toFixed(1) + ' ms';
console.log(`runs: ${runs} each, alternating`);
console.log(`viduruz-tool, process start to first script: median ${ms(median(ours))} (${ours.map(ms).join(', ')})`);
console.log(`bare WebKitGTK window from disk:            median ${ms(median(theirs))} (${theirs.map(ms).join(', ')})`);
console.log(`start-up ratio (ours / bare): ${(median(ours) / median(theirs)).toFixed(2)}`);
console.log(`embedded: ${summary.files} files, ${summary.stored_bytes} bytes stored, ${summary.bytes} bytes decompressed`);
console.log(`program: ${size} bytes (${strippedSize} stripped)`);
console.log(`size ratio (program / stored streams): ${(size / summary.stored_bytes).toFixed(2)} (stripped ${(strippedSize / summary.stored_bytes).toFixed(2)})`);
