// The service's language list as the page reads it (web/src/languages.js): menu labels, editor
// modes and samples from the rows, and which editor contents a change of language may replace.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { isSample, parseLanguages } from '../../../web/src/languages.js';

// The shipped table's rows as /api/languages?details=1 sends them (version as probed).
const shipped = JSON.parse(
    await readFile(new URL('../../../languages/languages.json', import.meta.url), 'utf8'),
).languages.map((row) => ({
    id: row.key,
    name: row.name,
    version: '1.0',
    editorMode: row.editorMode,
    sample: row.sample,
}));
const languages = parseLanguages(shipped);

test('every shipped row becomes an entry, in order, with its mode and sample', () => {
    assert.deepEqual(
        languages.map((l) => l.id),
        shipped.map((row) => row.id),
    );
    for (const [i, entry] of languages.entries()) {
        assert.equal(entry.label, `${shipped[i].name} (1.0)`);
        assert.equal(entry.editorMode, shipped[i].editorMode);
        assert.equal(entry.sample, shipped[i].sample);
        assert.notEqual(entry.sample.trim(), '', entry.id);
    }
});

const rows = [
    {
        name: 'a whole row',
        row: { id: 'ruby', name: 'Ruby', version: '3.1', editorMode: 'ruby', sample: 'p 1\n' },
        want: { id: 'ruby', label: 'Ruby (3.1)', editorMode: 'ruby', sample: 'p 1\n' },
    },
    {
        name: 'no mode, sample or version (an older service)',
        row: { id: 'lua', name: 'Lua' },
        want: { id: 'lua', label: 'Lua', editorMode: '', sample: '' },
    },
    {
        name: 'no name: the id',
        row: { id: 'tcl', version: '8.6' },
        want: { id: 'tcl', label: 'tcl (8.6)', editorMode: '', sample: '' },
    },
    {
        name: 'members of another type read as none',
        row: { id: 'd', name: 7, version: null, editorMode: ['d'], sample: {} },
        want: { id: 'd', label: 'd', editorMode: '', sample: '' },
    },
];
for (const { name, row, want } of rows) {
    test(`a row: ${name}`, () => assert.deepEqual(parseLanguages([row]), [want]));
}

test('rows without an id are left out', () => {
    const listed = parseLanguages([null, 3, {}, { id: '' }, { id: 5 }, { id: 'go' }]);
    assert.deepEqual(
        listed.map((l) => l.id),
        ['go'],
    );
});

for (const body of [{}, null, 'python', { languages: [] }]) {
    test(`${JSON.stringify(body)} is no list`, () =>
        assert.throws(() => parseLanguages(body), /no list of languages/));
}

const python = languages.find((l) => l.id === 'python').sample;
const go = languages.find((l) => l.id === 'golang').sample;
const codes = [
    ['an empty editor', '', [], true],
    ['blanks only', ' \n\t\n', languages, true],
    ...languages.map((l) => [`the ${l.id} sample`, l.sample, languages, true]),
    ['a sample before the list has arrived', python, [], false],
    ['a sample with one more line', `${python}print(2)\n`, languages, false],
    ['a sample without its last line break', go.slice(0, -1), languages, false],
    ["the user's own program", 'print(1)\n', languages, false],
];
for (const [name, code, list, sample] of codes) {
    test(`${name} ${sample ? 'is' : 'is not'} a sample`, () =>
        assert.equal(isSample(code, list), sample));
}
