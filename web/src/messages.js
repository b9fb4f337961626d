// What the page sends for a run: the submit body in each of the terminal's two modes, and the
// messages of a terminal that runs as a real one. No DOM here, so that the unit tests import it
// as it is.

// The service takes a terminal of 1 to 1000 columns and rows.
const cells = (n) => Math.min(1000, Math.max(1, Math.floor(n) || 1));

// The submit body. Line mode sends what it always did; terminal mode asks for a real terminal of
// the size the page shows.
export function submitBody({ code, language, input }, tty, { cols, rows }) {
    const body = { code, language, input };
    if (!tty) return body;
    return { ...body, tty: true, ttyCols: cells(cols), ttyRows: cells(rows) };
}

// Keystrokes as typed: the remote terminal echoes and edits them, Ctrl+C ("\x03") interrupts the
// program and Ctrl+D ("\x04") ends its input.
export const keysMessage = (text) => ({ type: 'keys', content: text });

export const resizeMessage = ({ cols, rows }) => ({
    type: 'resize',
    cols: cells(cols),
    rows: cells(rows),
});
