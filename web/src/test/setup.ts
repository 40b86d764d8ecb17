// Shared set-up for the interface tests. Test files run in parallel, so a
// loaded machine can take well over a second to render a page after a core
// answer; waiting queries get room for that, while a query that never
// matches still fails.
import { configure } from '@testing-library/dom';
import { loadDictionary } from '../i18n/lookup';

configure({ asyncUtilTimeout: 5000 });

// The window loads the language it speaks before drawing; tests draw in
// either language, so both are there from the start.
await Promise.all([loadDictionary('en'), loadDictionary('es')]);
