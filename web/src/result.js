// What the page shows of a run's record: whether a status is its last, the result table's
// texts, and whether the terminal missed output that the record holds. No DOM here, so that
// the unit tests import it as it is.
export const isFinal = (status) => status === 'completed' || status === 'failed';

export function formatBytes(bytes) {
    const mib = bytes / (1024 * 1024);
    return mib >= 1 ? `${mib.toFixed(1)} MiB` : `${(bytes / 1024).toFixed(1)} KiB`;
}

// The result table's texts for a record; '–' for a figure the record does not hold.
export function resultTexts(result) {
    const seconds = (value) => (value !== undefined ? `${value.toFixed(3)} s` : '–');
    return {
        status: result.status,
        time: seconds(result.executionTime),
        exit: result.exitCode !== undefined ? String(result.exitCode) : '–',
        cpu: seconds(result.cpuTime),
        memory: result.peakMemory !== undefined ? formatBytes(result.peakMemory) : '–',
    };
}

// Whether the terminal missed some of `output` (the recorded output), given the text its
// connection was sent and whether it saw the run start. The page's connections ask for the
// replay, so each gets everything printed before it and what is left is output never pushed (a
// submission that fails before it runs), no connection at all, or a service that does not
// replay. Standard output and error may be recorded in another order than they were pushed, so
// the texts are not compared.
export const missedOutput = (output, received, sawStart) =>
    Boolean(output) && (received === '' || (!sawStart && received.length < output.length));
