// Share links (web/src/share.js): what a link made by the page gives back when opened, what it
// holds, and what a damaged fragment gives.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deflateRawSync, inflateRawSync } from 'node:zlib';
import { readShareLink, shareLink } from '../../../web/src/share.js';
import { readFile } from 'node:fs/promises';

// The shipped table's samples, keyed by language.
const samples = Object.fromEntries(
    JSON.parse(
        await readFile(new URL('../../../languages/languages.json', import.meta.url), 'utf8'),
    ).languages.map((row) => [row.key, row.sample]),
);

// The page's browsers all have raw-deflate streams; Node.js has them from 20.12 on. On Debian
// 12's own Node.js (18) every link would fail alike, and a damaged one pass for the wrong
// reason: there these tests are skipped, saying why.
const skip = (() => {
    try {
        new DecompressionStream('deflate-raw');
        return false;
    } catch {
        return `this Node.js (${process.version}) has no deflate-raw streams`;
    }
})();

const page = new URL('http://localhost:8080/playground/');
const fragment = (link) => new URL(link).hash;
const pack = (text) => `#code=${deflateRawSync(Buffer.from(text)).toString('base64url')}`;

// Deterministic text that deflate cannot shrink much, of every UTF-8 length, so that its link
// is far longer than the 32 KiB pieces the encoder works in.
function noise(length) {
    const alphabet = [...'abcXYZ019 \n\t{}"\\é€中🙂'];
    let state = 12345;
    let text = '';
    for (let i = 0; i < length; i++) {
        // xorshift32
        state ^= state << 13;
        state ^= state >>> 17;
        state ^= state << 5;
        text += alphabet[(state >>> 0) % alphabet.length];
    }
    return text;
}

const roundTrips = [
    { name: 'empty', snippet: { language: '', code: '', input: '' } },
    {
        name: 'unicode',
        snippet: {
            language: 'python',
            code: 'print("héllo, 世界 🙂 e\u0301 \u0000 \ud800 \u2028")\r\n',
            input: 'ünïcödé\n🙂\n',
        },
    },
    { name: 'large', snippet: { language: 'cpp', code: noise(300_000), input: noise(20_000) } },
    ...Object.entries(samples).map(([language, code]) => ({
        name: `the ${language} sample`,
        snippet: { language, code, input: 'Ada\n' },
    })),
];

for (const { name, snippet } of roundTrips) {
    test(`a link round-trips: ${name}`, { skip }, async () => {
        const link = await shareLink(page, snippet);
        assert.deepEqual(await readShareLink(fragment(link)), snippet);
    });
}

test(
    'a link is the page address with the packed snippet as its only fragment',
    { skip },
    async () => {
        const from = new URL('https://example.org/play/?service=http://svc:8080#code=old&x=1');
        const link = new URL(
            await shareLink(from, { language: 'golang', code: 'package main\n', input: '' }),
        );
        assert.equal(
            `${link.origin}${link.pathname}${link.search}`,
            `${from.origin}/play/${from.search}`,
        );
        const [, packed] = link.hash.match(/^#code=([A-Za-z0-9_-]+)$/);
        // Raw deflate, then unpadded base64url: links made before keep opening.
        assert.equal(
            inflateRawSync(Buffer.from(packed, 'base64url')).toString(),
            '{"language":"golang","code":"package main\\n","input":""}',
        );
    },
);

test(
    'a link packed by another deflate opens, among other fragment parameters',
    { skip },
    async () => {
        const snippet = { language: 'java', code: samples.java, input: 'x' };
        const hash = `#theme=dark&${pack(JSON.stringify(snippet)).slice(1)}&more=1`;
        assert.deepEqual(await readShareLink(hash), snippet);
    },
);

test('a link carries nothing of the snippet but language, code and input', { skip }, async () => {
    const link = await shareLink(page, { language: 'c', code: 'x', input: '', token: 'secret' });
    assert.doesNotMatch(
        inflateRawSync(Buffer.from(fragment(link).slice(6), 'base64url')).toString(),
        /secret|token/,
    );
});

const valid = pack('{"language":"python","code":"print(1)","input":""}');
const damaged = [
    { name: 'no fragment', hash: '', want: null },
    { name: 'an empty fragment', hash: '#', want: null },
    { name: 'an empty code parameter', hash: '#code=', want: null },
    { name: 'other parameters only', hash: '#language=python&input=x', want: null },
    { name: 'not base64', hash: '#code=%%%!!', want: null },
    { name: 'not deflate (a reserved block type)', hash: '#code=_w', want: null },
    { name: 'cut short', hash: valid.slice(0, valid.length - 8), want: null },
    { name: 'not JSON', hash: pack('print(1)'), want: null },
    { name: 'JSON null', hash: pack('null'), want: null },
    {
        name: 'fields of the wrong type',
        hash: pack('{"language":7,"code":["x"],"input":null}'),
        want: { language: '', code: '', input: '' },
    },
    {
        name: 'missing fields',
        hash: pack('{"code":"print(1)"}'),
        want: { language: '', code: 'print(1)', input: '' },
    },
];

for (const { name, hash, want } of damaged) {
    test(`a damaged fragment gives its fallback: ${name}`, { skip }, async () => {
        assert.deepEqual(await readShareLink(hash), want);
    });
}
