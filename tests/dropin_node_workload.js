// A Node.js workload run under each drop-in library and under the system
// allocator: its output must be the same. The engine's garbage collector
// works in helper threads and maps its heap near the program break.
const crypto = require('crypto');
const digest = (s) => crypto.createHash('sha256').update(s).digest('hex').slice(0, 16);

const m = new Map();
for (let i = 0; i < 300000; i++) m.set('k' + (i % 5000), 'v'.repeat(i % 300) + i);
let total = 0;
for (const [, v] of m) total += v.length;
console.log('map', m.size, total);

const arrays = [];
for (let i = 0; i < 2000; i++) arrays.push(new Float64Array(1 + (i * 37) % 4000).fill(i));
console.log('arrays', arrays.reduce((a, x) => a + x.length, 0));

const big = Buffer.alloc(8 << 20, 'ab');
console.log('buffer', digest(big), digest(JSON.stringify([...m.entries()].slice(0, 2000))));
