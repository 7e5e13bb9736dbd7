// Drives the lab bench through the npm package linux-gpib: the generic
// instrument's *IDN?, the multimeter's reading, the loopback and a time-out.
'use strict';
const assert = require('assert');
const gpib = require('linux-gpib');

async function main() {
  const board = gpib(0);
  const gen = board.connect({ pad: 12, timeout: 'T1s' });
  assert.strictEqual(await gen.query('*IDN?'), 'GUSIM,MESSAGE INSTRUMENT,0,1.0\n');

  const dmm = board.connect({ pad: 9, timeout: 'T3s' });
  await dmm.write('F0R7Z0P0Q0X');
  const reading = await dmm.read();
  assert.match(reading, /^NVDC[+-]\d\.\d+E[+-]\d\d/);

  const loop = board.connect({ pad: 13 });
  await loop.write(['RECEIVE', 'through the addon\n', 'SEND']);
  assert.strictEqual(await loop.read(), 'through the addon\n');

  const silent = board.connect({ pad: 5, timeout: 'T100ms' });
  await assert.rejects(silent.read(), (e) => /^EABO/.test(e.message));

  await board.disconnectAll();
  console.log(`linux-gpib: *IDN? ok, reading ${reading.trim()}, loopback ok, time-out EABO`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
