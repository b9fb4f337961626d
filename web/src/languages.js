// The languages the service runs, as its /api/languages?details=1 lists them: each row's id,
// the menu's label, its editor mode and its program to start from. Each sample reads a line, so
// that typing into the terminal is the first thing a visitor tries.
export const languagesPath = '/api/languages?details=1';

const text = (value) => (typeof value === 'string' ? value : '');

// The rows of the service's answer, in its order. A row without an id is left out; a missing
// name, version, mode or sample reads as none (plain text, no sample). Throws when the answer
// is not a list.
export function parseLanguages(body) {
    if (!Array.isArray(body)) throw new Error('the service sent no list of languages');
    return body
        .filter((row) => row && typeof row.id === 'string' && row.id !== '')
        .map((row) => {
            const name = text(row.name) || row.id;
            const version = text(row.version);
            return {
                id: row.id,
                label: version ? `${name} (${version})` : name,
                editorMode: text(row.editorMode),
                sample: text(row.sample),
            };
        });
}

// Whether `code` may be replaced on a change of language: an empty editor or one of the
// languages' samples as it was shown, never the user's own program.
export const isSample = (code, languages) =>
    !code.trim() || languages.some((l) => l.sample !== '' && l.sample === code);
