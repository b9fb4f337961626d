// Playground for the code-execution service: submit, watch the live terminal, type input,
// and show the final result. Plain ES module, no build step.
const samples = {
    python: 'name = input("Your name? ")\nprint(f"Hello, {name}!")\n',
    java:
        'import java.util.Scanner;\n\npublic class Main {\n    public static void main(String[] args) {\n' +
        '        Scanner in = new Scanner(System.in);\n        System.out.println("Your name?");\n' +
        '        System.out.println("Hello, " + in.nextLine() + "!");\n    }\n}\n',
    c: '#include <stdio.h>\n\nint main(void) {\n    char name[100];\n    printf("Your name?\\n");\n' +
        '    if (fgets(name, sizeof name, stdin)) printf("Hello, %s", name);\n    return 0;\n}\n',
    cpp: '#include <iostream>\n#include <string>\n\nint main() {\n    std::string name;\n' +
        '    std::cout << "Your name?" << std::endl;\n    std::getline(std::cin, name);\n' +
        '    std::cout << "Hello, " << name << "!" << std::endl;\n}\n',
    javascript: 'const rl = require("readline").createInterface({ input: process.stdin });\n' +
        'console.log("Your name?");\nrl.on("line", (name) => { console.log(`Hello, ${name}!`); rl.close(); });\n',
    golang: 'package main\n\nimport (\n\t"bufio"\n\t"fmt"\n\t"os"\n)\n\nfunc main() {\n' +
        '\tfmt.Println("Your name?")\n\tname, _ := bufio.NewReader(os.Stdin).ReadString(\'\\n\')\n' +
        '\tfmt.Printf("Hello, %s", name)\n}\n',
};

const $ = (id) => document.getElementById(id);
const els = {
    serviceForm: $('service-form'),
    serviceUrl: $('service-url'),
    language: $('language'),
    languagesStatus: $('languages-status'),
    code: $('code'),
    stdin: $('stdin'),
    run: $('run'),
    status: $('status'),
    submission: $('submission'),
    output: $('output'),
    inputForm: $('input-form'),
    terminalInput: $('terminal-input'),
    send: $('send'),
    endInput: $('end-input'),
    resultStatus: $('result-status'),
    resultTime: $('result-time'),
    resultExit: $('result-exit'),
    resultCpu: $('result-cpu'),
    resultMemory: $('result-memory'),
};
const resultFields = () =>
    [els.resultStatus, els.resultTime, els.resultExit, els.resultCpu, els.resultMemory];

const defaultService = () => {
    const fromQuery = new URLSearchParams(location.search).get('service');
    if (fromQuery)
        return fromQuery;
    const saved = localStorage.getItem('tavrel.service');
    if (saved)
        return saved;
    return `${location.protocol === 'https:' ? 'https' : 'http'}://${
        location.hostname || 'localhost'}:8080`;
};

let socket = null;
let currentId = null;
let finished = false;

const serviceBase = () => els.serviceUrl.value.replace(/\/+$/, '');

function append(text, kind) {
    const span = document.createElement('span');
    span.textContent = text;
    if (kind)
        span.className = kind;
    els.output.append(span);
    els.output.scrollTop = els.output.scrollHeight;
}

function setStatus(text) { els.status.textContent = text; }

function setInputEnabled(enabled) {
    els.terminalInput.disabled = !enabled;
    els.send.disabled = !enabled;
    els.endInput.disabled = !enabled;
}

function formatBytes(bytes) {
    const mib = bytes / (1024 * 1024);
    return mib >= 1 ? `${mib.toFixed(1)} MiB` : `${(bytes / 1024).toFixed(1)} KiB`;
}

async function loadLanguages() {
    els.languagesStatus.textContent = 'Loading languages…';
    const previous = els.language.value;
    try {
        const response = await fetch(`${serviceBase()}/api/languages`);
        if (!response.ok)
            throw new Error(`HTTP ${response.status}`);
        const languages = await response.json();
        els.language.replaceChildren(
            ...languages.map((l) => new Option(`${l.name} (${l.version})`, l.id)));
        if (languages.some((l) => l.id === previous))
            els.language.value = previous;
        els.languagesStatus.textContent = '';
        if (!els.code.value.trim() || Object.values(samples).includes(els.code.value)) {
            els.code.value = samples[els.language.value] ?? '';
        }
    } catch (error) {
        els.languagesStatus.textContent = `Cannot reach the service: ${error.message}`;
    }
}

function openTerminal(id) {
    const wsUrl =
        `${serviceBase().replace(/^http/, 'ws')}/api/ws/terminal/${encodeURIComponent(id)}`;
    socket = new WebSocket(wsUrl);
    socket.addEventListener('open', () => setInputEnabled(true));
    socket.addEventListener('message', (event) => onTerminalMessage(event.data));
    socket.addEventListener('error', () => append('\n[terminal connection failed]\n', 'error'));
    socket.addEventListener('close', () => setInputEnabled(false));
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
            if (!finished && els.status.textContent !== 'running')
                setStatus('running');
            append(content.text, content.isError ? 'stderr' : null);
            break;
        case 'status':
            setStatus(content.status);
            if (content.status === 'completed' || content.status === 'failed')
                showResult();
            break;
        case 'error':
            append(`\n[${content.errorType}] ${content.message}\n`, 'error');
            break;
        case 'system':
            append(`\n${content}\n`, 'system');
            break;
    }
}

async function showResult() {
    if (finished || !currentId)
        return;
    const id = currentId;
    const response = await fetch(`${serviceBase()}/api/result/${encodeURIComponent(id)}`);
    if (!response.ok || id !== currentId)
        return;
    const result = await response.json();
    if (result.status !== 'completed' && result.status !== 'failed')
        return;
    finished = true;
    els.resultStatus.textContent = result.status;
    els.resultTime.textContent =
        result.executionTime !== undefined ? `${result.executionTime.toFixed(3)} s` : '–';
    els.resultExit.textContent = result.exitCode !== undefined ? String(result.exitCode) : '–';
    els.resultCpu.textContent =
        result.cpuTime !== undefined ? `${result.cpuTime.toFixed(3)} s` : '–';
    els.resultMemory.textContent =
        result.peakMemory !== undefined ? formatBytes(result.peakMemory) : '–';
    setStatus(result.status);
}

async function pollUntilDone(id) {
    while (!finished && id === currentId) {
        await new Promise((resolve) => setTimeout(resolve, 1000));
        try {
            const response = await fetch(`${serviceBase()}/api/status/${encodeURIComponent(id)}`);
            if (!response.ok)
                continue;
            const {status} = await response.json();
            if (!finished)
                setStatus(status);
            if (status === 'completed' || status === 'failed')
                await showResult();
        } catch { /* the service may be restarting; keep polling */
        }
    }
}

async function run() {
    if (socket)
        socket.close();
    socket = null;
    finished = false;
    currentId = null;
    els.output.replaceChildren();
    for (const field of resultFields())
        field.textContent = '–';
    els.submission.textContent = '';
    setStatus('submitting');
    els.run.disabled = true;
    try {
        const response = await fetch(`${serviceBase()}/api/submit`, {
            method: 'POST',
            headers: {'Content-Type': 'application/json'},
            body: JSON.stringify(
                {code: els.code.value, language: els.language.value, input: els.stdin.value}),
        });
        const text = await response.text();
        if (!response.ok)
            throw new Error(text.trim() || `HTTP ${response.status}`);
        const {id, status} = JSON.parse(text);
        currentId = id;
        els.submission.textContent = `(${id})`;
        setStatus(status);
        openTerminal(id);
        pollUntilDone(id);
    } catch (error) {
        setStatus('error');
        append(`Submission failed: ${error.message}\n`, 'error');
    } finally {
        els.run.disabled = false;
    }
}

function sendInput(event) {
    event.preventDefault();
    if (!socket || socket.readyState !== WebSocket.OPEN)
        return;
    const line = els.terminalInput.value;
    socket.send(JSON.stringify({type: 'input', content: line}));
    append(`${line}\n`, 'echo');
    els.terminalInput.value = '';
}

// As Ctrl+D at a terminal: a line typed so far goes first, then the program's input ends.
function endInput() {
    if (!socket || socket.readyState !== WebSocket.OPEN)
        return;
    const line = els.terminalInput.value;
    if (line) {
        socket.send(JSON.stringify({type: 'input', content: line}));
        append(`${line}\n`, 'echo');
        els.terminalInput.value = '';
    }
    socket.send(JSON.stringify({type: 'eof'}));
    append('[end of input]\n', 'echo');
    setInputEnabled(false);
}

els.serviceUrl.value = defaultService();
els.serviceForm.addEventListener('submit', (event) => {
    event.preventDefault();
    localStorage.setItem('tavrel.service', serviceBase());
    loadLanguages();
});
els.language.addEventListener('change', () => {
    if (!els.code.value.trim() || Object.values(samples).includes(els.code.value)) {
        els.code.value = samples[els.language.value] ?? '';
    }
});
els.run.addEventListener('click', run);
els.code.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
        event.preventDefault();
        run();
    }
});
els.inputForm.addEventListener('submit', sendInput);
els.endInput.addEventListener('click', endInput);
els.terminalInput.addEventListener('keydown', (event) => {
    if (event.key === 'd' && event.ctrlKey && !event.altKey && !event.metaKey) {
        event.preventDefault();
        endInput();
    }
});
loadLanguages();
