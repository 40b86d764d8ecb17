// Shared set-up for the interface tests. Test files run in parallel, so a
// loaded machine can take well over a second to render a page after a core
// answer; waiting queries get room for that, while a query that never
// matches still fails.
import { configure } from '@testing-library/dom';

configure({ asyncUtilTimeout: 5000 });
