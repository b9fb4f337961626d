// What the page sends for a run (web/src/messages.js) and how often it tries to reconnect
// (web/src/connection.js).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { keysMessage, resizeMessage, submitBody } from '../../../web/src/messages.js';
import { maxFailures, reconnectDelay } from '../../../web/src/connection.js';

const program = { code: 'print(1)', language: 'python', input: 'x\n' };

// [terminal mode, fitted size, the body's JSON]
const bodies = [
    [false, { cols: 80, rows: 24 }, '{"code":"print(1)","language":"python","input":"x\\n"}'],
    [
        true,
        { cols: 132, rows: 40 },
        '{"code":"print(1)","language":"python","input":"x\\n","tty":true,"ttyCols":132,"ttyRows":40}',
    ],
    [
        true,
        { cols: 0, rows: 2000 },
        '{"code":"print(1)","language":"python","input":"x\\n","tty":true,"ttyCols":1,"ttyRows":1000}',
    ],
    [
        true,
        { cols: NaN, rows: 12.7 },
        '{"code":"print(1)","language":"python","input":"x\\n","tty":true,"ttyCols":1,"ttyRows":12}',
    ],
];

for (const [tty, size, want] of bodies) {
    test(`the submit body, ${tty ? 'terminal' : 'line'} mode, ${JSON.stringify(size)}`, () => {
        assert.equal(JSON.stringify(submitBody(program, tty, size)), want);
    });
}

test('keys go as typed; a resize carries the size within 1..1000', () => {
    assert.equal(
        JSON.stringify(keysMessage('\x03\x1b[A')),
        '{"type":"keys","content":"\\u0003\\u001b[A"}',
    );
    assert.equal(
        JSON.stringify(resizeMessage({ cols: 100, rows: 30 })),
        '{"type":"resize","cols":100,"rows":30}',
    );
    assert.equal(
        JSON.stringify(resizeMessage({ cols: 5000, rows: -3 })),
        '{"type":"resize","cols":1000,"rows":1}',
    );
});

test('reconnects back off from half a second to eight and give up after about 40 s', () => {
    const delays = Array.from({ length: maxFailures }, (_, i) => reconnectDelay(i));
    assert.deepEqual(delays, [500, 1000, 2000, 4000, 8000, 8000, 8000, 8000]);
    const total = delays.reduce((a, b) => a + b, 0);
    assert.ok(total >= 30000 && total <= 60000, String(total));
});
