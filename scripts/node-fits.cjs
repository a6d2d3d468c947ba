#!/usr/bin/env node
// Whether a node version fits every package of ui/package-lock.json that npm
// installs on this machine (the engines.node of each).
//
//   node scripts/node-fits.cjs [VERSION]     (default: the running node's)
//
// Exit 0: it fits; 1: it does not, with a line naming what refuses it;
// 2: the lock or a range could not be read.
//
// It runs on whatever node the machine has, before any package is installed,
// so it cannot load a semver library; it reads the range forms npm writes
// (comparators joined by blanks, alternatives by "||", partial versions) and
// refuses any other form rather than guess.
'use strict';
const fs = require('fs');
const path = require('path');

class UnreadableRange extends Error {}

function parseVersion(text) {
  const m = /^v?(\d+)\.(\d+)\.(\d+)$/.exec(text.trim());
  if (!m) throw new UnreadableRange(`not a node version: ${text}`);
  return [Number(m[1]), Number(m[2]), Number(m[3])];
}

function compare(a, b) {
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// One comparator as plain bounds: [operator, [major, minor, patch]].
function bounds(token, range) {
  const m = /^(<=|>=|<|>|=|\^|~)?v?(\d+|[xX*])(?:\.(\d+|[xX*]))?(?:\.(\d+|[xX*]))?$/.exec(token);
  if (!m) throw new UnreadableRange(`unsupported range: ${range}`);
  const op = m[1] || '=';
  const parts = [];
  for (const p of [m[2], m[3], m[4]]) {
    if (p === undefined || /^[xX*]$/.test(p)) break;
    parts.push(Number(p));
  }
  const n = parts.length;
  const [x = 0, y = 0, z = 0] = parts;
  const low = [x, y, z];
  // The first version past the partial one (20.1 -> 20.2.0, 20 -> 21.0.0).
  const next = n === 1 ? [x + 1, 0, 0] : [x, y + 1, 0];
  if (n === 0) return op === '<' || op === '>' ? [['<', [0, 0, 0]]] : [];
  switch (op) {
    case '=':
      return n === 3 ? [['=', low]] : [['>=', low], ['<', next]];
    case '>=':
      return [['>=', low]];
    case '<':
      return [['<', low]];
    case '>':
      return n === 3 ? [['>', low]] : [['>=', next]];
    case '<=':
      return n === 3 ? [['<=', low]] : [['<', next]];
    case '~':
      return [['>=', low], ['<', next]];
    case '^': {
      let upper;
      if (x > 0 || n === 1) upper = [x + 1, 0, 0];
      else if (y > 0 || n === 2) upper = [0, y + 1, 0];
      else upper = [0, 0, z + 1];
      return [['>=', low], ['<', upper]];
    }
  }
  throw new UnreadableRange(`unsupported range: ${range}`);
}

function holds([op, v], version) {
  const c = compare(version, v);
  return { '=': c === 0, '>=': c >= 0, '>': c > 0, '<': c < 0, '<=': c <= 0 }[op];
}

function satisfies(version, range) {
  if (/\s-\s/.test(range)) throw new UnreadableRange(`unsupported range: ${range}`);
  return range.split('||').some((alternative) => {
    const tokens = alternative.trim().replace(/(<=|>=|<|>|=|\^|~)\s+/g, '$1').split(/\s+/).filter(Boolean);
    return tokens.every((t) => bounds(t, range).every((b) => holds(b, version)));
  });
}

// Whether npm installs a package here: its os and cpu lists admit this machine.
function installedHere(pkg, platform, arch) {
  const admits = (list, value) => {
    if (!Array.isArray(list) || list.length === 0) return true;
    if (list.includes('!' + value)) return false;
    const positive = list.filter((e) => !e.startsWith('!'));
    return positive.length === 0 || positive.includes(value);
  };
  return admits(pkg.os, platform) && admits(pkg.cpu, arch);
}

// The packages of the lock that refuse the version: [name@version, range].
function refusals(lock, version, platform = process.platform, arch = process.arch) {
  const out = [];
  for (const [key, pkg] of Object.entries(lock.packages || {})) {
    const range = pkg.engines && pkg.engines.node;
    if (!range || !installedHere(pkg, platform, arch)) continue;
    if (!satisfies(version, range)) {
      const name = key === '' ? lock.name : key.slice(key.lastIndexOf('node_modules/') + 13);
      out.push([`${name}@${pkg.version}`, range]);
    }
  }
  return out;
}

module.exports = { satisfies, refusals, UnreadableRange };

if (require.main === module) {
  const lockPath = path.join(__dirname, '..', 'ui', 'package-lock.json');
  const text = process.argv[2] || process.versions.node;
  try {
    const lock = JSON.parse(fs.readFileSync(lockPath, 'utf8'));
    const bad = refusals(lock, parseVersion(text));
    if (bad.length > 0) {
      const [pkg, range] = bad[0];
      const more = bad.length > 1 ? ` (and ${bad.length - 1} more)` : '';
      console.error(`node ${text} does not fit ui/package-lock.json: ${pkg} needs ${range}${more}`);
      process.exit(1);
    }
  } catch (e) {
    console.error(`${path.basename(__filename)}: ${e instanceof UnreadableRange ? '' : lockPath + ': '}${e.message}`);
    process.exit(2);
  }
}
