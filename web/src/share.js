// Share links: language, code and input travel in the URL fragment, compressed, so nothing is
// stored on the service and the fragment never reaches any server. The access token is never
// part of a link.
const key = 'code';

async function transform(bytes, stream) {
    return new Uint8Array(
        await new Response(new Blob([bytes]).stream().pipeThrough(stream)).arrayBuffer(),
    );
}

function toBase64Url(bytes) {
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
        binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    }
    return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function fromBase64Url(text) {
    const binary = atob(text.replace(/-/g, '+').replace(/_/g, '/'));
    return Uint8Array.from(binary, (c) => c.charCodeAt(0));
}

// The page's address with `snippet` ({language, code, input}) in its fragment.
export async function shareLink(location, snippet) {
    const json = new TextEncoder().encode(
        JSON.stringify({
            language: snippet.language,
            code: snippet.code,
            input: snippet.input,
        }),
    );
    const packed = await transform(json, new CompressionStream('deflate-raw'));
    const url = new URL(location.href);
    url.hash = `${key}=${toBase64Url(packed)}`;
    return url.toString();
}

// The snippet held by a fragment, or null when it holds none (or a damaged one).
export async function readShareLink(hash) {
    const params = new URLSearchParams(hash.replace(/^#/, ''));
    const packed = params.get(key);
    if (!packed) return null;
    try {
        const json = await transform(fromBase64Url(packed), new DecompressionStream('deflate-raw'));
        const value = JSON.parse(new TextDecoder().decode(json));
        const text = (v) => (typeof v === 'string' ? v : '');
        return { language: text(value.language), code: text(value.code), input: text(value.input) };
    } catch {
        return null;
    }
}
