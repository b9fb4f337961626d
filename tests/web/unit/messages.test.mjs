// What the page sends for a run (web/src/messages.js) and how often it tries to reconnect
// (web/src/connection.js).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    argsFromLines,
    keysMessage,
    resizeMessage,
    runMembers,
    submitBody,
} from '../../../web/src/messages.js';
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

const plain = '{"code":"print(1)","language":"python","input":"x\\n"';
const line = { cols: 80, rows: 24 };

// [what the fields hold, the body's JSON in line mode]: the members follow what is set, and
// only that; a value the service will refuse goes as typed, for its message to name.
const fieldBodies = [
    [{}, `${plain}}`],
    [
        { timeSeconds: '', memory: ' ', outputBytes: '\t', processes: '  ', args: '', files: [] },
        `${plain}}`,
    ],
    [{ timeSeconds: '1.5' }, `${plain},"limits":{"timeSeconds":1.5}}`],
    [{ timeSeconds: ' 2 ' }, `${plain},"limits":{"timeSeconds":2}}`],
    [{ memory: ' 128m ' }, `${plain},"limits":{"memory":"128m"}}`],
    [{ outputBytes: '65536' }, `${plain},"limits":{"outputBytes":65536}}`],
    [{ processes: '10' }, `${plain},"limits":{"processes":10}}`],
    [
        { processes: '4', memory: '1g', outputBytes: '100', timeSeconds: '0.25' },
        `${plain},"limits":{"timeSeconds":0.25,"memory":"1g","outputBytes":100,"processes":4}}`,
    ],
    [{ timeSeconds: 'soon' }, `${plain},"limits":{"timeSeconds":"soon"}}`],
    [{ timeSeconds: '1e400' }, `${plain},"limits":{"timeSeconds":"1e400"}}`],
    [{ timeSeconds: '-3' }, `${plain},"limits":{"timeSeconds":-3}}`],
    [{ timeSeconds: '2e-1' }, `${plain},"limits":{"timeSeconds":0.2}}`],
    [{ outputBytes: '1.5' }, `${plain},"limits":{"outputBytes":"1.5"}}`],
    [{ outputBytes: '2e3' }, `${plain},"limits":{"outputBytes":"2e3"}}`],
    [{ processes: '-1' }, `${plain},"limits":{"processes":-1}}`],
    [{ processes: 'many' }, `${plain},"limits":{"processes":"many"}}`],
    [{ memory: '128' }, `${plain},"limits":{"memory":"128"}}`],
    [{ args: 'one' }, `${plain},"args":["one"]}`],
    [{ args: 'a\nb c\n' }, `${plain},"args":["a","b c"]}`],
    [
        { args: `"quoted words"\nit's\n$(rm -rf /) *\n\n  padded  ` },
        `${plain},"args":["\\"quoted words\\"","it's","$(rm -rf /) *","","  padded  "]}`,
    ],
    [{ args: '\n' }, `${plain},"args":[""]}`],
    [
        { files: [{ name: 'pkg/mod.py', content: 'X = 1\n' }] },
        `${plain},"files":[{"name":"pkg/mod.py","content":"X = 1\\n"}]}`,
    ],
    [
        {
            files: [
                { name: 'a.txt', content: '', document: 'the editor state stays home' },
                { name: 'bad name', content: 'é' },
            ],
        },
        `${plain},"files":[{"name":"a.txt","content":""},{"name":"bad name","content":"é"}]}`,
    ],
    [
        {
            files: [{ name: 'data.txt', content: '7' }],
            args: 'x',
            memory: '64m',
            timeSeconds: '1',
        },
        `${plain},"args":["x"],"limits":{"timeSeconds":1,"memory":"64m"},"files":[{"name":"data.txt","content":"7"}]}`,
    ],
];

for (const [fields, want] of fieldBodies) {
    test(`the submit body from the fields ${JSON.stringify(fields)}`, () => {
        assert.equal(JSON.stringify(submitBody(program, false, line, runMembers(fields))), want);
    });
}

test('the members go after the terminal ones in terminal mode', () => {
    const members = runMembers({ processes: '3', args: 'a b' });
    assert.equal(
        JSON.stringify(submitBody(program, true, { cols: 100, rows: 30 }, members)),
        `${plain},"tty":true,"ttyCols":100,"ttyRows":30,"args":["a b"],"limits":{"processes":3}}`,
    );
});

test('arguments are the lines as typed; nothing typed is no list', () => {
    assert.equal(argsFromLines(''), undefined);
    assert.deepEqual(argsFromLines(' '), [' ']);
    assert.deepEqual(argsFromLines('a\n\nb\n\n'), ['a', '', 'b', '']);
});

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
