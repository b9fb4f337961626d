// The program's terminal: xterm.js shows output as a terminal does (colours, cursor movement,
// "\r" redraws). In raw mode (the program runs on a real terminal) every keystroke goes out as
// typed and the remote terminal echoes and edits. In line mode (the program reads pipes) it holds
// a small line discipline of its own: typed characters are echoed and edited locally, Enter
// hands the line over, Ctrl+D ends the input, Ctrl+C is shown only (a pipe cannot interrupt).
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';

const reset = '\x1b[0m';
const styles = {
    stderr: '\x1b[91m',
    notice: '\x1b[2;3m',
    error: '\x1b[1;33m',
    echoEnd: '\x1b[2m',
};

// Columns a character takes: two for East Asian wide and emoji characters, one otherwise.
const wide =
    /[\u1100-\u115f\u2e80-\ua4cf\uac00-\ud7a3\uf900-\ufaff\ufe30-\ufe4f\uff00-\uff60\uffe0-\uffe6]|\p{Extended_Pictographic}/u;
const columns = (char) => (wide.test(char) ? 2 : 1);

export class TerminalView {
    // `onLine(text)` gets each line the user enters and `onEnd()` the end of input (line mode),
    // `onKeys(text)` the keystrokes (raw mode), `onResize({cols, rows})` each refit.
    constructor(parent, { onLine, onEnd, onKeys, onResize }) {
        this.onLine = onLine;
        this.onEnd = onEnd;
        this.onKeys = onKeys;
        this.line = '';
        this.accepting = false;
        this.raw = false;
        this.term = new Terminal({
            convertEol: true, // programs print "\n"; a terminal's line discipline adds the "\r"
            cursorBlink: true,
            fontFamily: 'ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace',
            fontSize: 14,
            scrollback: 5000,
            screenReaderMode: false,
            theme: { background: '#0f1419', foreground: '#e6e6e6', cursor: '#f5a623' },
        });
        this.fit = new FitAddon();
        this.term.loadAddon(this.fit);
        this.term.open(parent);
        // Ctrl+C with a selection copies, as in terminal emulators; without one it reaches onData.
        this.term.attachCustomKeyEventHandler(
            (event) =>
                !(
                    event.type === 'keydown' &&
                    event.ctrlKey &&
                    event.key === 'c' &&
                    this.term.hasSelection()
                ),
        );
        this.term.onData((data) => this.typed(data));
        this.term.onResize((size) => onResize?.(size));
        this.setAccepting(false);
        const refit = () => {
            if (parent.clientWidth > 0) this.fit.fit();
        };
        new ResizeObserver(refit).observe(parent);
        refit();
    }

    // Whether typing goes to a program: only while its terminal connection is open.
    // The cursor shows only then, as the sign that typing goes somewhere.
    setAccepting(accepting) {
        this.accepting = accepting;
        if (!accepting) this.line = '';
        this.term.write(accepting ? '\x1b[?25h' : '\x1b[?25l');
    }

    // Raw mode for a program on a real terminal, line mode for one on pipes. Line ends need no
    // change: a real terminal's "\r\n" reads the same, and a compile step's messages still come
    // from pipes.
    setRaw(raw) {
        this.raw = raw;
        this.line = '';
    }

    get size() {
        return { cols: this.term.cols, rows: this.term.rows };
    }

    clear() {
        this.line = '';
        this.term.reset();
        this.term.write(this.accepting ? '\x1b[?25h' : '\x1b[?25l');
    }

    focus() {
        this.term.focus();
    }

    output(text, isError) {
        this.term.write(isError ? styles.stderr + text + reset : text);
    }

    notice(text) {
        this.term.write(`\r\n${styles.notice}${text}${reset}\r\n`);
    }

    error(text) {
        this.term.write(`\r\n${styles.error}${text}${reset}\r\n`);
    }

    typed(data) {
        if (this.raw) {
            if (this.accepting) this.onKeys(data);
            return;
        }
        // Characters one by one, so that pasted text with line breaks is several lines.
        for (const char of data.replace(/\x1b\[[0-9;?]*[A-Za-z~]|\x1bO./g, '')) {
            if (!this.accepting) return;
            switch (char) {
                case '\r':
                case '\n':
                    this.term.write('\r\n');
                    this.enter();
                    break;
                case '\x7f':
                case '\b':
                    this.eraseLast();
                    break;
                case '\x15': // Ctrl+U: the whole line
                    while (this.line) this.eraseLast();
                    break;
                case '\x17': // Ctrl+W: the last word
                    while (this.line.endsWith(' ')) this.eraseLast();
                    while (this.line && !this.line.endsWith(' ')) this.eraseLast();
                    break;
                case '\x03': // Ctrl+C
                    this.line = '';
                    this.term.write('^C\r\n');
                    break;
                case '\x04': // Ctrl+D
                    this.endInput();
                    break;
                default:
                    if (char >= ' ') {
                        this.line += char;
                        this.term.write(char);
                    }
            }
        }
    }

    enter() {
        const line = this.line;
        this.line = '';
        this.onLine(line);
    }

    // As Ctrl+D at a terminal, but whole: a line typed so far is sent first, then the input ends.
    // In raw mode it is the key itself, which the remote terminal makes the end of input.
    endInput() {
        if (!this.accepting) return;
        if (this.raw) {
            this.onKeys('\x04');
            return;
        }
        if (this.line) {
            this.term.write('\r\n');
            this.enter();
        }
        this.term.write(`${styles.echoEnd}^D${reset}\r\n`);
        this.setAccepting(false);
        this.onEnd();
    }

    eraseLast() {
        const chars = [...this.line];
        const last = chars.pop();
        if (last === undefined) return;
        this.line = chars.join('');
        const width = columns(last);
        // At the first column the echo wrapped: erase the last cell of the line above.
        this.term.write(
            this.term.buffer.active.cursorX === 0
                ? `\x1b[A\x1b[${this.term.cols}G\x1b[K`
                : `${'\b'.repeat(width)}\x1b[K`,
        );
    }
}
