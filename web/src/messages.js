// What the page sends for a run: the submit body in each of the terminal's two modes, and the
// messages of a terminal that runs as a real one. No DOM here, so that the unit tests import it
// as it is.

// The service takes a terminal of 1 to 1000 columns and rows.
const cells = (n) => Math.min(1000, Math.max(1, Math.floor(n) || 1));

// The submit body. Line mode sends what it always did; terminal mode asks for a real terminal of
// the size the page shows. `members` (from runMembers) adds what the user set, and only that.
export function submitBody({ code, language, input }, tty, { cols, rows }, members = {}) {
    const body = { code, language, input };
    if (tty) Object.assign(body, { tty: true, ttyCols: cells(cols), ttyRows: cells(rows) });
    for (const name of ['args', 'limits', 'files']) {
        if (members[name] !== undefined) body[name] = members[name];
    }
    return body;
}

// The forms a number field is sent as a JSON number in; any other text goes as typed, a JSON
// string, so that the service refuses it with its own message naming the member.
const numberForms = {
    timeSeconds: /^-?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/,
    outputBytes: /^-?\d+$/,
    processes: /^-?\d+$/,
};

function numberOrText(name, text) {
    if (!numberForms[name].test(text)) return text;
    const value = Number(text);
    return Number.isFinite(value) ? value : text;
}

// The command-line arguments typed one per line: each line is one argument exactly as typed
// (spaces, quotes and empty lines included); a final line break only ends the last line.
// Nothing typed: no arguments member.
export function argsFromLines(text) {
    if (text === '') return undefined;
    const lines = text.split('\n');
    if (lines.at(-1) === '') lines.pop();
    return lines;
}

// The submit members from the page's fields: "limits" with the bounds filled in (blank fields
// left out), "args" from the arguments' lines, "files" when there are any. A member nothing was
// set for is left out, so that a plain run sends what it always did.
export function runMembers({
    timeSeconds = '',
    memory = '',
    outputBytes = '',
    processes = '',
    args = '',
    files = [],
}) {
    const members = {};
    const parsedArgs = argsFromLines(args);
    if (parsedArgs) members.args = parsedArgs;
    const limits = {};
    const fields = { timeSeconds, memory, outputBytes, processes };
    for (const [name, raw] of Object.entries(fields)) {
        const text = raw.trim();
        if (text === '') continue;
        limits[name] = name === 'memory' ? text : numberOrText(name, text);
    }
    if (Object.keys(limits).length > 0) members.limits = limits;
    if (files.length > 0) members.files = files.map(({ name, content }) => ({ name, content }));
    return members;
}

// Keystrokes as typed: the remote terminal echoes and edits them, Ctrl+C ("\x03") interrupts the
// program and Ctrl+D ("\x04") ends its input.
export const keysMessage = (text) => ({ type: 'keys', content: text });

export const resizeMessage = ({ cols, rows }) => ({
    type: 'resize',
    cols: cells(cols),
    rows: cells(rows),
});
