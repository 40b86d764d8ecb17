// The getting-started checklist and the welcome dialog that carries it.

import { useEffect, useState } from 'react';
import { Link } from 'react-router';
import { Check } from 'lucide-react';
import { useFocusTrap } from '../components/useFocusTrap';
import { useLanguage } from '../i18n/LanguageProvider';
import { fillPlaceholders } from '../i18n/lookup';
import { commandsExist, invokeCommand } from '../lib/commands';
import { readStored, writeStored } from '../lib/storage';
import { useOptionalAuth } from '../state/AuthProvider';

export const WELCOME_SHOWN_KEY = 'talvenora_welcome_shown';
export const GETTING_STARTED_COMPLETE_KEY = 'talvenora_getting_started_complete';

export type GettingStartedStep = { id: 'services' | 'patients' | 'appointment' | 'team'; target: string; done: boolean };

// A step is done once there is any at all: its count stops at one, so that a
// practice with years of work is not counted through to tick a box.
const ANY = { atMost: 1 };
const STEP_SOURCES = [
  { id: 'services', command: 'get_services', target: '/services?action=new' },
  { id: 'patients', command: 'get_patients_count', args: ANY, target: '/patients?action=new' },
  { id: 'appointment', command: 'get_appointments_count', args: ANY, target: '/appointments?action=new' },
  { id: 'team', command: 'get_staff_members', target: '/organizations?action=invite' },
] as const;

const sizeOf = (value: unknown) => (Array.isArray(value) ? value.length : typeof value === 'number' ? value : 0);

/** Who is signed in, so that they do not count as their own team. */
export type TeamSelf = { id: string; email: string } | null;

type Listed = { id?: unknown; email?: unknown; qf_user_id?: unknown };
const listOf = (value: unknown): Listed[] => (Array.isArray(value) ? (value as Listed[]) : []);
const emailOf = (value: unknown) => (typeof value === 'string' ? value.trim().toLowerCase() : '');

/** Whether someone besides the signed-in person is in the practice: a roster
 *  row that is not theirs, or another member of the linked organization
 *  (who may have joined on another computer without a roster row here). */
export function teamJoined(staff: unknown, mirror: unknown, self: TeamSelf): boolean {
  const selfEmail = emailOf(self?.email);
  const isSelf = (id: unknown, email: unknown) => (self !== null && id === self.id) || (selfEmail !== '' && emailOf(email) === selfEmail);
  return listOf(staff).some((r) => !isSelf(undefined, r.email)) || listOf(mirror).some((m) => !isSelf(m.qf_user_id, m.email));
}

/** The steps with their done flags, from the four lists or counts (anything else counts 0);
 *  the team step from the roster and the organization's members. */
export function stepsFromLists(lists: readonly unknown[], mirror: unknown = [], self: TeamSelf = null): GettingStartedStep[] {
  return STEP_SOURCES.map((source, i) => ({
    id: source.id,
    target: source.target,
    done: source.id === 'team' ? teamJoined(lists[i], mirror, self) : sizeOf(lists[i]) > 0,
  }));
}

// The reads in flight: the dashboard and the welcome dialog, mounting together
// at start (and again as the signed-in account arrives), share one set of
// answers instead of asking the core the same five questions each.
let stepSourcesInFlight: Promise<[unknown[], unknown]> | null = null;
function readStepSources(): Promise<[unknown[], unknown]> {
  stepSourcesInFlight ??= Promise.all([
    Promise.all(STEP_SOURCES.map((s) => invokeCommand<unknown>(s.command, 'args' in s ? s.args : undefined))),
    // Without a linked organization, or before its list has arrived, there are no other members yet.
    invokeCommand<unknown>('org_member_mirror_list').catch(() => []),
  ]).finally(() => {
    stepSourcesInFlight = null;
  });
  return stepSourcesInFlight;
}

/** Reads what the practice has so far; null when the checklist has nothing to show. */
export async function readGettingStarted(self: TeamSelf = null): Promise<GettingStartedStep[] | null> {
  if (readStored(GETTING_STARTED_COMPLETE_KEY) === 'true') return null;
  // Until this build can read every step, the checklist lists none.
  if (!(await commandsExist(STEP_SOURCES.map((s) => s.command)))) return null;
  try {
    const [lists, mirror] = await readStepSources();
    const steps = stepsFromLists(lists, mirror, self);
    if (steps.every((s) => s.done)) {
      writeStored(GETTING_STARTED_COMPLETE_KEY, 'true');
      return null;
    }
    return steps;
  } catch (error) {
    console.error('Getting-started checklist could not read setup state:', error);
    return null;
  }
}

/** The checklist's steps once read; null while reading or when there are none to show. */
export function useGettingStartedSteps(enabled: boolean): GettingStartedStep[] | null {
  const [steps, setSteps] = useState<GettingStartedStep[] | null>(null);
  const account = useOptionalAuth()?.user ?? null;
  const selfId = account?.id ?? null;
  const selfEmail = account?.email ?? '';
  useEffect(() => {
    if (!enabled) return undefined;
    let live = true;
    void readGettingStarted(selfId ? { id: selfId, email: selfEmail } : null).then((result) => live && setSteps(result));
    return () => {
      live = false;
    };
  }, [enabled, selfId, selfEmail]);
  return steps;
}

export function GettingStartedChecklist({ steps, onNavigate }: { steps: readonly GettingStartedStep[]; onNavigate?: () => void }) {
  const { t } = useLanguage();
  const done = steps.filter((s) => s.done).length;
  return (
    <section aria-labelledby="getting-started-title" className="rounded-md border border-gray-200 p-4 dark:border-gray-800">
      <div className="flex items-baseline justify-between gap-2">
        <h3 id="getting-started-title" className="font-semibold text-gray-900 dark:text-gray-100">
          {t('gettingStarted.title')}
        </h3>
        <span className="text-xs text-gray-500">{fillPlaceholders(t('gettingStarted.progress'), { done, total: steps.length })}</span>
      </div>
      <p className="mt-1 text-sm text-gray-600 dark:text-gray-400">{t('gettingStarted.intro')}</p>
      <ol className="mt-3 space-y-3">
        {steps.map((step, i) => {
          const title = t(`gettingStarted.${step.id}.title`);
          return (
            <li key={step.id} className="flex items-start gap-3">
              <span
                aria-hidden="true"
                className={`flex h-6 w-6 shrink-0 items-center justify-center rounded-full text-xs font-semibold ${
                  step.done ? 'bg-green-600 text-white' : 'bg-gray-200 text-gray-700 dark:bg-gray-800 dark:text-gray-200'
                }`}
              >
                {step.done ? <Check className="h-4 w-4" /> : i + 1}
              </span>
              <div className="min-w-0 flex-1">
                <p className={`text-sm font-medium ${step.done ? 'text-gray-500 line-through' : 'text-gray-900 dark:text-gray-100'}`}>{title}</p>
                <p className="text-xs text-gray-600 dark:text-gray-400">{step.done ? t('gettingStarted.stepDone') : t(`gettingStarted.${step.id}.body`)}</p>
              </div>
              {!step.done && (
                <Link
                  to={step.target}
                  onClick={onNavigate}
                  aria-label={`${t('gettingStarted.start')}: ${title}`}
                  className="text-sm font-medium text-primary-600 hover:underline"
                >
                  {t('gettingStarted.start')}
                </Link>
              )}
            </li>
          );
        })}
      </ol>
    </section>
  );
}

export function WelcomeDialog({
  open,
  onClose,
  name,
  organizationName,
}: {
  open: boolean;
  onClose: () => void;
  name: string;
  organizationName: string | null;
}) {
  const { t } = useLanguage();
  const [shown, setShown] = useState(false);
  const container = useFocusTrap<HTMLDivElement>(open, onClose);
  const steps = useGettingStartedSteps(open);
  useEffect(() => {
    if (!open) return undefined;
    const timer = setTimeout(() => setShown(true), 50);
    return () => clearTimeout(timer);
  }, [open]);
  if (!open) return null;
  return (
    <div className={`fixed inset-0 z-50 flex items-center justify-center bg-black/40 p-4 transition-opacity ${shown ? 'opacity-100' : 'opacity-0'}`}>
      <div
        ref={container}
        role="dialog"
        aria-modal="true"
        aria-labelledby="welcome-title"
        aria-describedby={steps ? 'welcome-description' : undefined}
        className="card max-h-[90vh] w-full max-w-lg overflow-y-auto p-6"
      >
        <h2 id="welcome-title" className="text-xl font-semibold text-gray-900 dark:text-gray-100">
          {fillPlaceholders(t('welcome.title'), { name })}
        </h2>
        {organizationName && (
          <p className="mt-1 text-sm text-gray-600 dark:text-gray-400">
            {fillPlaceholders(t('welcome.organizationSubtitle'), { organization: organizationName })}
          </p>
        )}
        {/* The welcome speaks of steps only when it can list them. */}
        {steps && (
          <>
            <p id="welcome-description" className="mt-3 text-sm text-gray-700 dark:text-gray-300">
              {t('welcome.description')}
            </p>
            <div className="mt-4">
              <GettingStartedChecklist steps={steps} onNavigate={onClose} />
            </div>
          </>
        )}
        <p className="mt-4 text-xs text-gray-500 dark:text-gray-400">{t('welcome.reassurance')}</p>
        <div className="mt-6 flex justify-end gap-2">
          <button type="button" className="btn-secondary" onClick={onClose}>
            {t('welcome.skip')}
          </button>
          <button type="button" className="btn-primary" onClick={onClose}>
            {t('welcome.getStarted')}
          </button>
        </div>
      </div>
    </div>
  );
}

export function welcomeAlreadyShown(): boolean {
  return readStored(WELCOME_SHOWN_KEY) === 'true';
}

export function markWelcomeShown(): void {
  writeStored(WELCOME_SHOWN_KEY, 'true');
}
