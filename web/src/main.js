// The playground: edit a program, run it on the service, watch and type into its terminal, and
// see its result. Bundled by esbuild into the build's playground/ directory.
import '@xterm/xterm/css/xterm.css';
import '../style.css';
import { Editor } from './editor.js';
import { TerminalView } from './terminal.js';
import { Service, defaultServiceUrl } from './service.js';
import { readShareLink, shareLink } from './share.js';
import { isSample, languagesPath, parseLanguages } from './languages.js';
import { isFinal, missedOutput, resultTexts } from './result.js';
import { TerminalConnection } from './connection.js';
import { keysMessage, resizeMessage, runMembers, submitBody } from './messages.js';
import { fileNameProblem, newFileName } from './files.js';

const $ = (id) => document.getElementById(id);
const els = {
    serviceForm: $('service-form'),
    serviceUrl: $('service-url'),
    token: $('access-token'),
    language: $('language'),
    languagesStatus: $('languages-status'),
    stdin: $('stdin'),
    run: $('run'),
    share: $('share'),
    shareLink: $('share-link'),
    shareStatus: $('share-status'),
    status: $('status'),
    submission: $('submission'),
    endInput: $('end-input'),
    tty: $('tty'),
    terminalHint: $('terminal-hint'),
    resultStatus: $('result-status'),
    resultTime: $('result-time'),
    resultExit: $('result-exit'),
    resultCpu: $('result-cpu'),
    resultMemory: $('result-memory'),
    fileTabs: $('file-tabs'),
    addFile: $('add-file'),
    fileBar: $('file-bar'),
    fileName: $('file-name'),
    removeFile: $('remove-file'),
    fileProblem: $('file-problem'),
    runOptions: $('run-options'),
    optionsCount: $('options-count'),
    limitTime: $('limit-time'),
    limitMemory: $('limit-memory'),
    limitOutput: $('limit-output'),
    limitProcesses: $('limit-processes'),
    args: $('args'),
};
const resultFields = [
    els.resultStatus,
    els.resultTime,
    els.resultExit,
    els.resultCpu,
    els.resultMemory,
];

const service = new Service(
    () => els.serviceUrl.value,
    () => els.token.value,
);
const editor = new Editor($('editor'), { onRun: () => run(), label: 'Source code' });
const terminal = new TerminalView($('terminal'), {
    onLine: (line) => send({ type: 'input', content: line }),
    onEnd: () => {
        send({ type: 'eof' });
        els.endInput.disabled = true;
    },
    onKeys: (text) => send(keysMessage(text)),
    onResize: () => sendSize(),
});
// For automation (the browser tests read the terminal's buffer through xterm's own API).
window.playground = { editor: editor.view, terminal: terminal.term };

let connection = null;
let currentId = null;
let finished = false;
// Whether the current run has a real terminal, and the size it was last told.
let tty = false;
let sentSize = null;
// The output this terminal connection has been sent, and whether it saw the run start
// ("running" comes before any output), to tell whether it missed some.
let received = '';
let sawStart = false;
// The service's languages (languages.js), in its order; empty until its list has arrived.
let languages = [];
// A language asked for (by a share link) before the service's list has arrived; none: the
// list's first.
let wantedLanguage = '';
// The files sent beside the main source, each {name, document} (its editor document), in their
// tabs' order. `shown` is the one in the editor, -1 for the main source, whose document waits in
// `mainDocument` while a file is shown.
let files = [];
let shown = -1;
let mainDocument = null;

function setStatus(text) {
    els.status.textContent = text;
    els.status.dataset.state = text;
}

function setInputOpen(open) {
    terminal.setAccepting(open);
    els.endInput.disabled = !open;
}

function send(message) {
    connection?.send(message);
}

// A real terminal follows the page's size (the program gets SIGWINCH); a running program only,
// as input before the run is dropped.
function sendSize() {
    if (!tty || !connection?.isOpen || els.status.textContent !== 'running') return;
    const size = terminal.size;
    if (sentSize && size.cols === sentSize.cols && size.rows === sentSize.rows) return;
    sentSize = size;
    send(resizeMessage(size));
}

const hints = {
    line: 'Type into the terminal: Enter sends a line, Ctrl+D ends the input, Ctrl+C is only shown.',
    tty: 'Type into the terminal: keys go to the program as typed, Ctrl+C interrupts it, Ctrl+D ends the input.',
};
function showHint(raw) {
    els.terminalHint.textContent = raw ? hints.tty : hints.line;
}

const languageOf = (id) => languages.find((l) => l.id === id);

// The editor document of file `index` (-1: the main source), the shown one as it is now.
function documentAt(index) {
    if (index === shown) return editor.document;
    return index === -1 ? mainDocument : files[index].document;
}

const mainCode = () => documentAt(-1).doc.toString();

function setMainCode(text) {
    if (shown === -1) {
        editor.code = text;
        return;
    }
    const changes = { from: 0, to: mainDocument.doc.length, insert: text };
    mainDocument = mainDocument.update({ changes }).state;
}

function showFile(index) {
    if (index !== shown) {
        if (shown === -1) mainDocument = editor.document;
        else files[shown].document = editor.document;
        shown = index;
        editor.show(index === -1 ? mainDocument : files[index].document);
    }
    renderFiles();
}

function renderFiles() {
    const tab = (label, index) => {
        const button = document.createElement('button');
        button.type = 'button';
        button.className = 'file-tab';
        button.setAttribute('role', 'tab');
        button.setAttribute('aria-selected', String(index === shown));
        button.textContent = label;
        button.addEventListener('click', () => {
            showFile(index);
            editor.focus();
        });
        return button;
    };
    els.fileTabs.replaceChildren(
        tab('Main source', -1),
        ...files.map((file, i) => tab(file.name || '(no name)', i)),
    );
    els.fileBar.hidden = shown === -1;
    if (shown === -1) return;
    const { name } = files[shown];
    if (els.fileName.value !== name) els.fileName.value = name;
    const others = files.filter((_, i) => i !== shown).map((file) => file.name);
    els.fileProblem.textContent = fileNameProblem(name, others);
}

function addFile() {
    files.push({
        name: newFileName(files.map((file) => file.name)),
        document: editor.newDocument(''),
    });
    showFile(files.length - 1);
    els.fileName.focus();
    els.fileName.select();
}

function removeFile() {
    if (shown === -1) return;
    const index = shown;
    showFile(-1);
    files.splice(index, 1);
    renderFiles();
    editor.focus();
}

// What the user set for the run, as runMembers takes it.
function runFields() {
    return {
        timeSeconds: els.limitTime.value,
        memory: els.limitMemory.value,
        outputBytes: els.limitOutput.value,
        processes: els.limitProcesses.value,
        args: els.args.value,
        files: files.map((file, i) => ({ name: file.name, content: documentAt(i).doc.toString() })),
    };
}

// How many of the folded options are set, shown while they are folded away.
function showOptionsCount() {
    const { limits = {}, args } = runMembers({ ...runFields(), files: [] });
    const set = Object.keys(limits).length + (args ? 1 : 0);
    els.optionsCount.textContent = set ? `(${set} set)` : '';
}

function setLanguage(id) {
    wantedLanguage = id;
    if (languageOf(id)) els.language.value = id;
    editor.setMode(languageOf(els.language.value)?.editorMode ?? '');
}

// The menu, modes and samples come from the service on every load, so a language an operator
// adds shows without a new page. Without the list the page stays usable: it says why, keeps
// what the editor holds, and tries again on Connect.
async function loadLanguages() {
    els.languagesStatus.textContent = 'Loading languages…';
    let response;
    try {
        response = await service.fetch(languagesPath);
    } catch (error) {
        els.languagesStatus.textContent = `Cannot reach the service (${error.message}): check its address, then Connect.`;
        return;
    }
    if (response.status === 401) {
        els.languagesStatus.textContent =
            'The service wants an access token (HTTP 401): enter it, then Connect.';
        return;
    }
    let listed;
    try {
        if (!response.ok) throw new Error(`HTTP ${response.status}`);
        listed = parseLanguages(await response.json());
        if (listed.length === 0) throw new Error('the list is empty');
    } catch (error) {
        els.languagesStatus.textContent = `The service did not list its languages (${error.message}): Connect tries again.`;
        return;
    }
    const replace = isSample(mainCode(), languages);
    languages = listed;
    els.language.replaceChildren(...languages.map((l) => new Option(l.label, l.id)));
    setLanguage(languageOf(wantedLanguage) ? wantedLanguage : languages[0].id);
    els.languagesStatus.textContent = '';
    if (replace) setMainCode(languageOf(els.language.value).sample);
}

function openTerminal(id) {
    connection = new TerminalConnection(service.terminalUrl(id, { replay: true }), {
        onOpen: (again) => {
            // The replay that follows holds everything printed so far: draw it afresh.
            if (again) {
                terminal.clear();
                received = '';
                sawStart = false;
            }
            setInputOpen(true);
        },
        onMessage: onTerminalMessage,
        onClose: () => setInputOpen(false),
        onLost: () => terminal.error('[terminal connection lost: reconnecting]'),
        onGiveUp: () => terminal.error('[terminal connection failed]'),
        wanted: () => !finished && id === currentId,
    });
}

function onTerminalMessage(data) {
    let message;
    try {
        message = JSON.parse(data);
    } catch {
        return;
    }
    const content = message.content;
    switch (message.type) {
        case 'output':
            // The "running" push may have come before this terminal attached.
            if (!finished && els.status.textContent !== 'running') setStatus('running');
            received += content.text;
            terminal.output(content.text, content.isError);
            break;
        case 'status':
            if (content.status === 'running') sawStart = true;
            setStatus(content.status);
            if (content.status === 'running') sendSize();
            if (isFinal(content.status)) showResult();
            break;
        case 'error':
            terminal.error(`[${content.errorType}] ${content.message}`);
            break;
        case 'system':
            terminal.notice(content);
            break;
    }
}

async function showResult() {
    if (finished || !currentId) return;
    const id = currentId;
    const response = await service.fetch(`/api/result/${encodeURIComponent(id)}`);
    if (!response.ok || id !== currentId) return;
    const result = await response.json();
    if (!isFinal(result.status) || finished) return;
    finished = true;
    setInputOpen(false);
    // The terminal missed some of the output: show the whole recorded output instead.
    const output = result.output ?? '';
    if (missedOutput(output, received, sawStart)) {
        terminal.clear();
        terminal.output(output, false);
        terminal.notice('(the output as recorded: the terminal was not sent all of it)');
    }
    const texts = resultTexts(result);
    els.resultStatus.textContent = texts.status;
    els.resultStatus.dataset.state = result.status;
    els.resultTime.textContent = texts.time;
    els.resultExit.textContent = texts.exit;
    els.resultCpu.textContent = texts.cpu;
    els.resultMemory.textContent = texts.memory;
    setStatus(result.status);
}

async function pollUntilDone(id) {
    while (!finished && id === currentId) {
        await new Promise((resolve) => setTimeout(resolve, 1000));
        try {
            const response = await service.fetch(`/api/status/${encodeURIComponent(id)}`);
            if (!response.ok || finished || id !== currentId) continue;
            const { status } = await response.json();
            setStatus(status);
            if (isFinal(status)) await showResult();
        } catch {
            /* the service may be restarting; keep polling */
        }
    }
}

async function run() {
    if (els.run.disabled) return;
    if (!els.language.value) {
        terminal.clear();
        terminal.error('No language to run in: the service has not listed its languages.');
        return;
    }
    connection?.close();
    connection = null;
    finished = false;
    currentId = null;
    received = '';
    sawStart = false;
    setInputOpen(false);
    // The switch as it is now holds for this run; the terminal's size goes with the submission.
    tty = els.tty.checked;
    terminal.setRaw(tty);
    showHint(tty);
    terminal.clear();
    sentSize = terminal.size;
    for (const field of resultFields) {
        field.textContent = '–';
        delete field.dataset.state;
    }
    els.submission.textContent = '';
    setStatus('submitting');
    els.run.disabled = true;
    try {
        const response = await service.fetch('/api/submit', {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify(
                submitBody(
                    { code: mainCode(), language: els.language.value, input: els.stdin.value },
                    tty,
                    sentSize,
                    runMembers(runFields()),
                ),
            ),
        });
        const text = await response.text();
        if (!response.ok) throw new Error(text.trim() || `HTTP ${response.status}`);
        const { id, status } = JSON.parse(text);
        currentId = id;
        els.submission.textContent = id;
        setStatus(status);
        openTerminal(id);
        terminal.focus();
        pollUntilDone(id);
    } catch (error) {
        setStatus('error');
        terminal.error(`Submission failed: ${error.message}`);
    } finally {
        els.run.disabled = false;
    }
}

async function share() {
    const link = await shareLink(location, {
        language: els.language.value || wantedLanguage,
        code: mainCode(),
        input: els.stdin.value,
    });
    els.shareLink.value = link;
    els.shareLink.hidden = false;
    history.replaceState(null, '', link);
    try {
        await navigator.clipboard.writeText(link);
        els.shareStatus.textContent = 'Link copied';
    } catch {
        // No clipboard (not a secure context, or refused): the link is there to copy by hand.
        els.shareLink.select();
        els.shareStatus.textContent = 'Copy the link';
    }
}

async function restoreShared() {
    const snippet = await readShareLink(location.hash);
    if (!snippet) return;
    setLanguage(snippet.language);
    setMainCode(snippet.code);
    els.stdin.value = snippet.input;
}

els.serviceUrl.value = defaultServiceUrl(location, localStorage);
els.serviceForm.addEventListener('submit', (event) => {
    event.preventDefault();
    localStorage.setItem('tavrel.service', service.base());
    loadLanguages();
});
els.language.addEventListener('change', () => {
    const code = mainCode();
    setLanguage(els.language.value);
    if (isSample(code, languages)) setMainCode(languageOf(els.language.value).sample);
});
els.run.addEventListener('click', run);
els.tty.addEventListener('change', () => {
    if (!currentId || finished) showHint(els.tty.checked);
});
els.share.addEventListener('click', share);
els.endInput.addEventListener('click', () => {
    terminal.endInput();
    terminal.focus();
});
window.addEventListener('hashchange', restoreShared);
els.addFile.addEventListener('click', addFile);
els.removeFile.addEventListener('click', removeFile);
els.fileName.addEventListener('input', () => {
    files[shown].name = els.fileName.value;
    renderFiles();
});
els.runOptions.addEventListener('input', showOptionsCount);

showHint(els.tty.checked);
renderFiles();
restoreShared().finally(loadLanguages);
