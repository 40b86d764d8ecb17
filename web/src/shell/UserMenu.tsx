import { useEffect, useRef, useState } from 'react';
import { Link } from 'react-router';
import { LogOut, MessageSquare, Settings, User } from 'lucide-react';
import { useLanguage } from '../i18n/LanguageProvider';
import { useEscapeKey } from '../components/useEscapeKey';
import { useSpecialty } from '../state/SpecialtyProvider';
import type { SessionUser } from '../state/session';

/** The specialty shown under the member's name: the first other than
 *  `general`, else `general`. */
export function memberSpecialtyId(specialties: readonly string[]): string {
  return specialties.find((s) => s !== 'general') ?? 'general';
}

export function userInitial(user: SessionUser): string {
  const source = user.first_name?.trim() || user.email?.trim() || '';
  return source ? source.charAt(0).toUpperCase() : 'U';
}

export function userShortName(user: SessionUser): string {
  return user.first_name?.trim() || user.email?.trim() || 'User';
}

export function userFullName(user: SessionUser): string {
  const first = user.first_name?.trim();
  const last = user.last_name?.trim();
  if (first && last) return `${first} ${last}`;
  return user.email?.trim() || first || last || '';
}

export function UserMenu({ user, onSignOut, onFeedback }: { user: SessionUser; onSignOut?: () => void; onFeedback?: () => void }) {
  const { t } = useLanguage();
  const { specialties } = useSpecialty();
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  useEscapeKey(() => setOpen(false), open);
  useEffect(() => {
    if (!open) return undefined;
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  const specialty = memberSpecialtyId(specialties);
  const specialtyLabel = t(`specialty.${specialty}`, specialty);
  return (
    <div ref={root} className="relative">
      <button
        type="button"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="flex items-center gap-2 rounded-md px-2 py-1 hover:bg-gray-100 dark:hover:bg-gray-800"
      >
        <span aria-hidden="true" className="flex h-8 w-8 items-center justify-center rounded-full bg-primary-600 text-sm font-semibold text-primary-fg">
          {userInitial(user)}
        </span>
        <span className="hidden text-sm font-medium text-gray-800 lg:inline dark:text-gray-200">{userShortName(user)}</span>
      </button>
      {open && (
        <div role="menu" className="absolute right-0 z-40 mt-2 w-60 rounded-md border border-gray-200 bg-white py-1 shadow-lg dark:border-gray-700 dark:bg-gray-900">
          <div className="border-b border-gray-100 px-4 py-2 dark:border-gray-800">
            <p className="truncate text-sm font-medium text-gray-900 dark:text-gray-100">{userFullName(user)}</p>
            <p className="truncate text-xs text-gray-500">{specialtyLabel}</p>
          </div>
          <Link role="menuitem" to="/settings?tab=profile" onClick={() => setOpen(false)} className="flex items-center gap-2 px-4 py-2 text-sm hover:bg-gray-100 dark:hover:bg-gray-800">
            <User aria-hidden="true" className="h-4 w-4" />
            {t('nav.profile')}
          </Link>
          <Link role="menuitem" to="/settings" onClick={() => setOpen(false)} className="flex items-center gap-2 px-4 py-2 text-sm hover:bg-gray-100 dark:hover:bg-gray-800">
            <Settings aria-hidden="true" className="h-4 w-4" />
            {t('nav.settings')}
          </Link>
          {onFeedback && (
            <button
              role="menuitem"
              type="button"
              onClick={() => {
                setOpen(false);
                onFeedback();
              }}
              className="flex w-full items-center gap-2 px-4 py-2 text-left text-sm hover:bg-gray-100 dark:hover:bg-gray-800"
            >
              <MessageSquare aria-hidden="true" className="h-4 w-4" />
              {t('nav.feedback')}
            </button>
          )}
          {onSignOut && (
            <button
              role="menuitem"
              type="button"
              onClick={() => {
                setOpen(false);
                onSignOut();
              }}
              className="flex w-full items-center gap-2 px-4 py-2 text-left text-sm text-red-600 hover:bg-gray-100 dark:hover:bg-gray-800"
            >
              <LogOut aria-hidden="true" className="h-4 w-4" />
              {t('nav.logout')}
            </button>
          )}
        </div>
      )}
    </div>
  );
}
