// The source editor: CodeMirror with the language's highlighting and indentation, and
// Ctrl+Enter (Cmd+Enter) to run.
import { EditorView, basicSetup } from 'codemirror';
import { Compartment, EditorState, Prec } from '@codemirror/state';
import { keymap } from '@codemirror/view';
import { indentWithTab } from '@codemirror/commands';
import { indentUnit } from '@codemirror/language';
import { editorMode } from './modes.js';

export class Editor {
    constructor(parent, { onRun, label }) {
        this.languageSlot = new Compartment();
        // The current mode's extensions, given to every document shown.
        this.language = [];
        this.extensions = [
            // Ahead of basicSetup's own Mod-Enter (insert blank line).
            Prec.highest(
                keymap.of([
                    {
                        key: 'Mod-Enter',
                        run: () => {
                            onRun();
                            return true;
                        },
                    },
                ]),
            ),
            basicSetup,
            keymap.of([indentWithTab]),
            this.languageSlot.of([]),
            EditorView.contentAttributes.of({ 'aria-label': label }),
        ];
        this.view = new EditorView({ parent, state: this.newDocument('') });
        this.mode = undefined;
        this.setMode('');
    }

    // Switches highlighting and indentation to the editor mode `name` (see modes.js); the grammar
    // may arrive a moment later. A name without a mode, or a grammar that fails to load, leaves
    // plain text.
    async setMode(name) {
        if (name === this.mode) return;
        this.mode = name;
        const mode = editorMode(name);
        const base = [indentUnit.of(mode.unit), EditorState.tabSize.of(4)];
        this.setLanguage(base);
        if (!mode.load) return;
        let support;
        try {
            support = await mode.load();
        } catch {
            return;
        }
        if (this.mode === name) this.setLanguage([support, ...base]);
    }

    setLanguage(extensions) {
        this.language = extensions;
        this.view.dispatch({ effects: this.languageSlot.reconfigure(extensions) });
    }

    // A document of its own (text, selection, undo history) to show later with `show`.
    newDocument(text) {
        return EditorState.create({ doc: text, extensions: this.extensions });
    }

    // The document shown now, to show again later.
    get document() {
        return this.view.state;
    }

    show(document) {
        this.view.setState(document);
        this.view.dispatch({ effects: this.languageSlot.reconfigure(this.language) });
    }

    get code() {
        return this.view.state.doc.toString();
    }

    set code(text) {
        this.view.dispatch({ changes: { from: 0, to: this.view.state.doc.length, insert: text } });
    }

    focus() {
        this.view.focus();
    }
}
