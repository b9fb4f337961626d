// What the page says of a file's name (web/src/files.js) and the names it offers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileNameProblem, newFileName } from '../../../web/src/files.js';

const pathRule =
    'A name is a relative path: letters, digits, ".", "_" and "-", parts separated by "/".';

// [name, the other files' names, what the page says]
const names = [
    ['mod.py', [], ''],
    ['pkg/mod.py', ['mod.py'], ''],
    ['a-b_c.D9/x.tar.gz', [], ''],
    ['.hidden', [], ''],
    ['', [], 'A file needs a name.'],
    ['mod.py', ['x', 'mod.py'], 'Another file has this name.'],
    ['/abs.py', [], pathRule],
    ['pkg/', [], pathRule],
    ['a//b', [], pathRule],
    ['../up.py', [], pathRule],
    ['pkg/./mod.py', [], pathRule],
    ['..', [], pathRule],
    ['with space.py', [], pathRule],
    ['back\\slash', [], pathRule],
    ['ünï.py', [], pathRule],
];

for (const [name, others, want] of names) {
    test(`a file name: ${JSON.stringify(name)} beside ${JSON.stringify(others)}`, () => {
        assert.equal(fileNameProblem(name, others), want);
    });
}

test('a new file takes the first name no other file has', () => {
    assert.equal(newFileName([]), 'file1.txt');
    assert.equal(newFileName(['file1.txt', 'file3.txt']), 'file2.txt');
    assert.equal(newFileName(['file2.txt', 'file1.txt']), 'file3.txt');
});
