// The interface's two dictionaries, read from the sources the page is built
// from, and a look at a page for words shown in English to a Spanish reader.

import { build } from 'esbuild';
import { WEB_DIR } from './fixture.mjs';

let loaded = null;

/** { en, es }: the dictionaries as the interface has them. */
export async function dictionaries() {
  if (!loaded) {
    loaded = (async () => {
      const out = await build({
        stdin: { contents: "export { en } from './src/i18n/en'; export { es } from './src/i18n/es';", resolveDir: WEB_DIR, loader: 'ts' },
        bundle: true,
        format: 'esm',
        platform: 'neutral',
        write: false,
        logLevel: 'silent',
      });
      const code = out.outputFiles[0].text;
      return import(`data:text/javascript;base64,${Buffer.from(code).toString('base64')}`);
    })();
  }
  return loaded;
}

/** Texts a Spanish page may show although only the English dictionary holds
 *  them: names of languages as their speakers write them, and one-letter
 *  codes (a patient's stored sex "F", which reads the same in Spanish and is
 *  also the English chart's filling mark; "V", the initial a picture swatch
 *  shows for a name such as "Vacunas", also the English chart's veneer mark),
 *  and "Medications", the name of an inventory category the database is
 *  created with, which is stored data and also a heading of the English
 *  prescription pages. */
export const KNOWN_ENGLISH = new Set(['English', 'F', 'V', 'Medications']);

/** Every text the page shows or announces: the visible text of each element
 *  and of each text node, and the labels, placeholders and titles. */
async function shownTexts(page) {
  return page.evaluate(() => {
    const texts = new Set();
    const add = (value) => {
      const text = (value ?? '').replace(/\s+/g, ' ').trim();
      if (text) texts.add(text);
    };
    const visible = (el) => {
      const style = getComputedStyle(el);
      if (style.visibility === 'hidden' || style.display === 'none') return false;
      return el.getClientRects().length > 0 || el.classList.contains('sr-only');
    };
    for (const el of document.body.querySelectorAll('*')) {
      if (el.closest('script,style,svg')) continue;
      if (el.tagName === 'OPTION') {
        add(el.textContent);
        continue;
      }
      if (!visible(el)) continue;
      add(el.innerText);
      for (const node of el.childNodes) if (node.nodeType === Node.TEXT_NODE) add(node.textContent);
      for (const name of ['aria-label', 'placeholder', 'title', 'alt']) add(el.getAttribute(name));
      if (el instanceof HTMLInputElement && (el.type === 'button' || el.type === 'submit')) add(el.value);
    }
    return [...texts];
  });
}

/** The texts on the page found only in the English dictionary, less the known
 *  exceptions. */
export async function englishOnlyTexts(page, known = KNOWN_ENGLISH) {
  const { en, es } = await dictionaries();
  const english = new Set(Object.values(en));
  const spanish = new Set(Object.values(es));
  return (await shownTexts(page)).filter((text) => english.has(text) && !spanish.has(text) && !known.has(text));
}
