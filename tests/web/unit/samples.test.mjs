// The programs shown until the user writes one (web/src/samples.js): a language change replaces
// only a sample or an empty editor, never the user's own program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { isSample, samples } from '../../../web/src/samples.js';

const languages = ['python', 'java', 'c', 'cpp', 'javascript', 'golang'];

test('a sample for each language of the page', () => {
    assert.deepEqual(Object.keys(samples).sort(), [...languages].sort());
});

const codes = [
    ['an empty editor', '', true],
    ['blanks only', ' \n\t\n', true],
    ...languages.map((language) => [`the ${language} sample`, samples[language], true]),
    ['a sample with one more line', `${samples.python}print(2)\n`, false],
    ['a sample without its last line break', samples.golang.slice(0, -1), false],
    ["the user's own program", 'print(1)\n', false],
];

for (const [name, code, sample] of codes) {
    test(`${name} ${sample ? 'is' : 'is not'} a sample`, () =>
        assert.equal(isSample(code), sample));
}
