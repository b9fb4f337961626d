// How the page finds and talks to the service (web/src/service.js): the service URL when the
// page was told none, and the token on REST requests (sent to a real local server) and on the
// terminal URL.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { Service, defaultServiceUrl } from '../../../web/src/service.js';

// The saved choice, as the page's Connect button stores it in localStorage.
const storage = (saved) => ({
    getItem: (key) => (key === 'tavrel.service' && saved !== undefined ? saved : null),
});

// First ?service=, then the saved choice, then the page's own origin when the service serves
// it (under /playground/), else port 8080 of the page's host.
const precedence = [
    {
        name: '?service= before everything',
        page: 'http://svc:8080/playground/?service=http://other:9000',
        saved: 'http://saved:1',
        want: 'http://other:9000',
    },
    {
        name: 'an empty ?service= counts as none',
        page: 'http://svc:8080/playground/?service=',
        saved: 'http://saved:1',
        want: 'http://saved:1',
    },
    {
        name: 'the saved choice before the origin',
        page: 'http://svc:8080/playground/',
        saved: 'http://saved:1',
        want: 'http://saved:1',
    },
    {
        name: 'an empty saved choice counts as none',
        page: 'http://svc:8081/playground/',
        saved: '',
        want: 'http://svc:8081',
    },
    {
        name: 'served by the service: its origin',
        page: 'http://10.0.0.5:8081/playground/index.html?x=1#code=abc',
        want: 'http://10.0.0.5:8081',
    },
    {
        name: 'served by the service over https: its origin',
        page: 'https://play.example.org/playground/',
        want: 'https://play.example.org',
    },
    {
        name: 'another path: port 8080 of the host',
        page: 'http://static.example:8000/',
        want: 'http://static.example:8080',
    },
    {
        name: '/playground without its slash is another path',
        page: 'http://static.example:8000/playground',
        want: 'http://static.example:8080',
    },
    {
        name: 'another path over https: https on port 8080',
        page: 'https://static.example/tools/playground/',
        want: 'https://static.example:8080',
    },
    {
        name: 'a file: localhost',
        page: 'file:///home/ada/playground/index.html',
        want: 'http://localhost:8080',
    },
];

for (const { name, page, saved, want } of precedence) {
    test(`the service URL: ${name}`, () => {
        assert.equal(defaultServiceUrl(new URL(page), storage(saved)), want);
    });
}

const fixed = (base, token = '') =>
    new Service(
        () => base,
        () => token,
    );

test('the base loses its trailing slashes and is read anew on every use', () => {
    let base = 'http://svc:8080///';
    const service = new Service(
        () => base,
        () => '',
    );
    assert.equal(service.base(), 'http://svc:8080');
    base = 'http://other/prefix/';
    assert.equal(service.base(), 'http://other/prefix');
});

const terminalUrls = [
    { base: 'http://svc:8080/', id: 'abc', token: '', want: 'ws://svc:8080/api/ws/terminal/abc' },
    {
        base: 'https://svc',
        id: 'a/b c',
        token: '',
        want: 'wss://svc/api/ws/terminal/a%2Fb%20c',
    },
    {
        base: 'http://svc:8080',
        id: 'abc',
        token: 't0k&n=/ ü',
        want: 'ws://svc:8080/api/ws/terminal/abc?token=t0k%26n%3D%2F%20%C3%BC',
    },
    {
        base: 'http://svc:8080',
        id: 'abc',
        token: '',
        replay: true,
        want: 'ws://svc:8080/api/ws/terminal/abc?replay=1',
    },
    {
        base: 'https://svc/',
        id: 'abc',
        token: 'a&b',
        replay: true,
        want: 'wss://svc/api/ws/terminal/abc?replay=1&token=a%26b',
    },
];

for (const { base, id, token, replay, want } of terminalUrls) {
    test(`the terminal URL of ${base} for ${JSON.stringify(id)}, token ${JSON.stringify(token)}${replay ? ', with replay' : ''}`, () => {
        const url = replay
            ? fixed(base, token).terminalUrl(id, { replay })
            : fixed(base, token).terminalUrl(id);
        assert.equal(url, want);
    });
}

// A local server that answers every request with what it received.
let server;
let base;
before(async () => {
    server = createServer((req, res) => {
        let body = '';
        req.on('data', (chunk) => (body += chunk));
        req.on('end', () => {
            res.setHeader('Content-Type', 'application/json');
            res.end(
                JSON.stringify({ method: req.method, url: req.url, headers: req.headers, body }),
            );
        });
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    base = `http://127.0.0.1:${server.address().port}/`;
});
after(() => server.close());

const requests = [
    { name: 'no token: no Authorization', token: '', init: {}, authorization: undefined },
    {
        name: 'a token: a Bearer Authorization',
        token: 'secret',
        init: {},
        authorization: 'Bearer secret',
    },
    {
        name: 'a token with plain-object headers and a body',
        token: 'secret',
        init: {
            method: 'POST',
            headers: { 'Content-Type': 'application/json', Authorization: 'Bearer other' },
            body: '{"code":"x"}',
        },
        authorization: 'Bearer secret',
    },
    {
        name: 'a token with a Headers object',
        token: 'secret',
        init: { headers: new Headers({ 'X-Probe': '1' }) },
        authorization: 'Bearer secret',
    },
    {
        name: 'no token: the given headers as they are',
        token: '',
        init: { method: 'POST', headers: { 'X-Probe': '1' }, body: 'x' },
        authorization: undefined,
    },
];

for (const { name, token, init, authorization } of requests) {
    test(`a request: ${name}`, async () => {
        const response = await fixed(base, token).fetch('/api/status/a%20b', init);
        const seen = await response.json();
        assert.equal(seen.method, init.method ?? 'GET');
        assert.equal(seen.url, '/api/status/a%20b');
        assert.equal(seen.headers.authorization, authorization);
        assert.equal(seen.body, init.body ?? '');
        const given = new Headers(init.headers);
        given.delete('Authorization');
        for (const [header, value] of given) assert.equal(seen.headers[header], value);
    });
}
