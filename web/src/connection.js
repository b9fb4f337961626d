// A submission's terminal connection that opens again when it drops. The URL asks for the
// replay, so each connection starts with the current status and everything printed so far:
// after a reconnect the page redraws the terminal from it instead of guessing what it missed.
// The service's own close (code 1000, after the run's last message) is the end.

// Wait before the next attempt, after `failures` attempts in a row that got no message.
export const reconnectDelay = (failures) => Math.min(8000, 500 * 2 ** failures);
// Attempts in a row that got no message before the page stops trying (about 40 s).
export const maxFailures = 8;

export class TerminalConnection {
    // `onOpen(again)` on each open (`again` after a drop), `onMessage(text)`, `onClose()` when
    // an open connection or an attempt ends, `onLost()` once per drop that will be retried,
    // `onGiveUp()` when the page stops trying. `wanted()` says whether a dropped connection is
    // still worth opening again (the run has not ended).
    constructor(url, { onOpen, onMessage, onClose, onLost, onGiveUp, wanted }) {
        this.url = url;
        this.on = { onOpen, onMessage, onClose, onLost, onGiveUp };
        this.wanted = wanted;
        this.socket = null;
        this.timer = null;
        this.opened = false;
        this.failures = 0;
        this.closed = false;
        this.connect();
    }

    get isOpen() {
        return this.socket?.readyState === WebSocket.OPEN;
    }

    send(message) {
        if (this.isOpen) this.socket.send(JSON.stringify(message));
    }

    // The page is done with it (a new run): no reconnect, no more callbacks.
    close() {
        this.closed = true;
        clearTimeout(this.timer);
        this.socket?.close();
        this.socket = null;
    }

    connect() {
        const socket = new WebSocket(this.url);
        this.socket = socket;
        const own = () => !this.closed && this.socket === socket;
        socket.addEventListener('open', () => {
            if (!own()) return;
            this.on.onOpen(this.opened);
            this.opened = true;
        });
        socket.addEventListener('message', (event) => {
            if (!own()) return;
            this.failures = 0;
            this.on.onMessage(event.data);
        });
        socket.addEventListener('close', (event) => {
            if (!own()) return;
            this.socket = null;
            this.on.onClose();
            if (event.code === 1000 || !this.wanted()) return;
            if (this.failures >= maxFailures) {
                this.on.onGiveUp();
                return;
            }
            if (this.failures === 0) this.on.onLost();
            this.timer = setTimeout(() => this.connect(), reconnectDelay(this.failures++));
        });
    }
}
