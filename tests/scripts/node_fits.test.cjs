// The node check of the set-up scripts: which versions each range form of
// the lock file admits, and which packages count on this machine.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { satisfies, refusals, UnreadableRange } = require('../../scripts/node-fits.cjs');

const v = (text) => text.split('.').map(Number);

test('range forms the lock file uses', () => {
  const cases = [
    ['^20.19.0 || ^22.12.0 || >=24.0.0', { '20.19.0': true, '20.18.9': false, '21.7.3': false, '22.11.0': false, '22.12.0': true, '23.11.0': false, '24.0.0': true }],
    ['^20.19 || ^22.12 || >=24', { '20.19.0': true, '20.99.1': true, '22.11.9': false, '24.3.0': true }],
    ['20 || >=22', { '20.0.0': true, '20.99.0': true, '21.0.0': false, '22.0.0': true }],
    ['>= 10', { '9.11.2': false, '10.0.0': true }],
    ['>=v12.22.7', { '12.22.6': false, '12.22.7': true }],
    ['>=18 <20', { '17.9.9': false, '19.9.9': true, '20.0.0': false }],
    ['~14.17.0', { '14.17.9': true, '14.18.0': false }],
    ['^0.2.3', { '0.2.2': false, '0.2.9': true, '0.3.0': false }],
    ['^0.0.3', { '0.0.3': true, '0.0.4': false }],
    ['>20.1', { '20.1.9': false, '20.2.0': true }],
    ['<=20', { '20.5.0': true, '21.0.0': false }],
    ['<20.1', { '20.0.9': true, '20.1.0': false }],
    ['20.x', { '19.9.9': false, '20.3.0': true, '21.0.0': false }],
    ['*', { '0.0.1': true, '99.0.0': true }],
  ];
  for (const [range, expected] of cases) {
    for (const [version, fits] of Object.entries(expected)) {
      assert.equal(satisfies(v(version), range), fits, `${version} against ${range}`);
    }
  }
});

test('a range form it does not know is refused, not guessed', () => {
  for (const range of ['1.0.0 - 2.0.0', '>=20.0.0-rc.1', 'latest']) {
    assert.throws(() => satisfies(v('20.0.0'), range), UnreadableRange, range);
  }
});

test('only packages installed on this machine count', () => {
  const lock = {
    name: 'page',
    packages: {
      '': { engines: { node: '>=1' } },
      'node_modules/tool': { version: '1.0.0', engines: { node: '>=20' } },
      'node_modules/tool/node_modules/inner': { version: '2.0.0', engines: { node: '>=22' } },
      'node_modules/win-binding': { version: '1.0.0', os: ['win32'], cpu: ['x64'], engines: { node: '>=99' } },
      'node_modules/arm-binding': { version: '1.0.0', os: ['linux'], cpu: ['arm64'], engines: { node: '>=99' } },
      'node_modules/not-on-darwin': { version: '1.0.0', os: ['!darwin'], engines: { node: '>=99' } },
      'node_modules/no-engines': { version: '1.0.0' },
    },
  };
  assert.deepEqual(refusals(lock, v('22.0.0'), 'linux', 'x64'), [['not-on-darwin@1.0.0', '>=99']]);
  assert.deepEqual(refusals(lock, v('20.0.0'), 'darwin', 'x64'), [['inner@2.0.0', '>=22']]);
});
