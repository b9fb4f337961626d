// How the page talks to the service: its base URL and an optional access token, sent as
// "Authorization: Bearer ..." on every request and as the terminal URL's "token" parameter.
export class Service {
    constructor(getBase, getToken) {
        this.getBase = getBase;
        this.getToken = getToken;
    }

    base() {
        return this.getBase().replace(/\/+$/, '');
    }

    // fetch() with the token added; without one the request is sent as given.
    fetch(path, init = {}) {
        const token = this.getToken();
        if (!token) return fetch(`${this.base()}${path}`, init);
        const headers = new Headers(init.headers);
        headers.set('Authorization', `Bearer ${token}`);
        return fetch(`${this.base()}${path}`, { ...init, headers });
    }

    // With `replay`, the terminal starts with the current status and everything printed so far.
    terminalUrl(id, { replay = false } = {}) {
        const url = `${this.base().replace(/^http/, 'ws')}/api/ws/terminal/${encodeURIComponent(id)}`;
        const query = [];
        if (replay) query.push('replay=1');
        const token = this.getToken();
        if (token) query.push(`token=${encodeURIComponent(token)}`);
        return query.length ? `${url}?${query.join('&')}` : url;
    }
}

// Where the page finds the service when nobody said: the page's own origin when the service
// serves it (under /playground/), else port 8080 of the page's host.
export function defaultServiceUrl(location, storage) {
    const fromQuery = new URLSearchParams(location.search).get('service');
    if (fromQuery) return fromQuery;
    const saved = storage.getItem('tavrel.service');
    if (saved) return saved;
    if (/^https?:$/.test(location.protocol) && location.pathname.startsWith('/playground/')) {
        return location.origin;
    }
    return `${location.protocol === 'https:' ? 'https' : 'http'}://${location.hostname || 'localhost'}:8080`;
}
