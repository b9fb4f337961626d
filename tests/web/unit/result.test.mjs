// What the page shows of a run's record (web/src/result.js).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatBytes, isFinal, missedOutput, resultTexts } from '../../../web/src/result.js';

test('only completed and failed are final', () => {
    const statuses = { queued: false, running: false, completed: true, failed: true, '': false };
    for (const [status, final] of Object.entries(statuses))
        assert.equal(isFinal(status), final, status);
});

const sizes = [
    [0, '0.0 KiB'],
    [512, '0.5 KiB'],
    [1536, '1.5 KiB'],
    [1024 * 1024, '1.0 MiB'],
    [7.25 * 1024 * 1024, '7.3 MiB'],
    [3 * 1024 ** 3, '3072.0 MiB'],
];

for (const [bytes, want] of sizes) {
    test(`${bytes} bytes read ${want}`, () => assert.equal(formatBytes(bytes), want));
}

const records = [
    {
        name: 'every figure',
        result: {
            status: 'completed',
            executionTime: 0.12345,
            exitCode: 3,
            cpuTime: 0.0004,
            peakMemory: 9 * 1024 * 1024,
        },
        want: {
            status: 'completed',
            time: '0.123 s',
            exit: '3',
            cpu: '0.000 s',
            memory: '9.0 MiB',
        },
    },
    {
        name: 'zeros are figures',
        result: { status: 'completed', executionTime: 0, exitCode: 0, cpuTime: 0, peakMemory: 0 },
        want: {
            status: 'completed',
            time: '0.000 s',
            exit: '0',
            cpu: '0.000 s',
            memory: '0.0 KiB',
        },
    },
    {
        name: 'no figures',
        result: { status: 'failed' },
        want: { status: 'failed', time: '–', exit: '–', cpu: '–', memory: '–' },
    },
];

for (const { name, result, want } of records) {
    test(`the result texts: ${name}`, () => assert.deepEqual(resultTexts(result), want));
}

// [recorded output, what the terminal was sent, whether it saw "running", missed]
const terminals = [
    ['', '', false, false],
    ['', '', true, false],
    ['hello\n', '', true, true],
    ['hello\n', '', false, true],
    ['hello\nworld\n', 'world\n', false, true],
    ['hello\nworld\n', 'world\n', true, false],
    ['hello\n', 'hello\n', false, false],
    ['out\nerr\n', 'err\nout\n', false, false],
];

for (const [output, received, sawStart, missed] of terminals) {
    test(`recorded ${JSON.stringify(output)}, sent ${JSON.stringify(received)}, start ${sawStart ? 'seen' : 'unseen'}: ${missed ? 'missed' : 'all there'}`, () => {
        assert.equal(missedOutput(output, received, sawStart), missed);
    });
}
