// The window is two areas one above the other: the screen area, which holds
// every screen of the application with its dialogs and panels, and under it
// the notices (see components/Toast.tsx). Whatever is drawn over the page
// keeps to the screen area, so a notice never lies over one of its controls.

/** The attribute that marks the screen area's element. */
export const SCREEN_AREA_ATTRIBUTE = 'data-screen-area';

/** The CSS variable that holds the height the notices take at the window's
 *  foot (0px while none shows). A panel drawn on the document's body, outside
 *  the screen area, ends that far above the window's bottom edge. */
export const NOTICE_ROOM_VAR = '--notice-room';

/** The screen area's element; the body where none is drawn (a part drawn on its own). */
export function screenArea(): HTMLElement {
  return document.querySelector<HTMLElement>(`[${SCREEN_AREA_ATTRIBUTE}]`) ?? document.body;
}

/** Where the screen area ends, from the window's top: the window's height
 *  less the notices'. A panel inside it measures its room below against this,
 *  not the window, and a fixed one anchored by its bottom counts from here. */
export function screenBottom(): number {
  const area = document.querySelector<HTMLElement>(`[${SCREEN_AREA_ATTRIBUTE}]`);
  return area ? area.getBoundingClientRect().bottom : window.innerHeight;
}
