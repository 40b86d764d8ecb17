import { useCallback, useId, useMemo, useState } from 'react';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { Pager, paginate } from '../../components/pagination';
import { useToast } from '../../components/Toast';
import { formatListDate } from '../../i18n/dates';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { invokeCommand } from '../../lib/commands';
import {
  channelLabel,
  dueForCreate,
  dueToLocalInput,
  followupEditInput,
  FOLLOWUP_CHANNELS,
  formatDue,
  type FollowupEdit,
} from './patientDetail';
import { patientName } from './patientForm';
import type { PatientFollowup, StaffMember } from '../../lib/types/patients';
import { assignableStaff, ownRosterRow, positionLabel, rosterRowForSelf, SELF_WITHOUT_ROW, signedInPerson } from '../../lib/assignable';
import { useOptionalAuth } from '../../state/AuthProvider';
import { errorText } from '../../lib/errorText';
import { useOnChange } from '../../lib/useOnChange';
import { useRead } from '../../lib/useRead';

export const FOLLOWUPS_PAGE_SIZE = 10;


type NewFollowup = { reason: string; due: string; channel: string; assignee: string; notes: string };
const NO_STAFF: StaffMember[] = [];
const EMPTY_NEW: NewFollowup = { reason: '', due: '', channel: 'phone', assignee: '', notes: '' };

/** The chart's follow-up tab: schedule, edit, complete and cancel the calls
 *  the practice owes this patient. */
export function FollowupsTab({
  patientId,
  followups,
  onChanged,
}: {
  patientId: string;
  followups: PatientFollowup[];
  onChanged: () => void;
}) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirmDialog();
  const account = useOptionalAuth()?.user ?? null;
  const self = useMemo(() => signedInPerson(account), [account]);
  const [creating, setCreating] = useState(false);
  const [draft, setDraft] = useState<NewFollowup>(EMPTY_NEW);
  const [busy, setBusy] = useState(false);
  const [completing, setCompleting] = useState<{ id: string; outcome: string } | null>(null);
  const [editing, setEditing] = useState<{ id: string; baseline: FollowupEdit; current: FollowupEdit } | null>(null);
  const [openPage, setOpenPage] = useState(0);
  const [donePage, setDonePage] = useState(0);
  const ids = useId();

  // Unread, only the signed-in person is offered to assign to.
  const staffRead = useRead(useCallback(() => invokeCommand<StaffMember[] | null>('get_staff_members'), []));
  const staff = staffRead.data ?? NO_STAFF;
  const choices = assignableStaff(staff, self);

  useOnChange([patientId], () => {
    setOpenPage(0);
    setDonePage(0);
  });

  const open = followups.filter((f) => !f.completed_at);
  const done = followups.filter((f) => !!f.completed_at);
  const openShown = paginate(open, FOLLOWUPS_PAGE_SIZE, openPage);
  const doneShown = paginate(done, FOLLOWUPS_PAGE_SIZE, donePage);
  const memberName = (id: string | null) => {
    const member = id ? staff.find((m) => m.id === id) : undefined;
    return member ? patientName(member) : null;
  };

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } finally {
      setBusy(false);
    }
  };

  const create = () =>
    run(async () => {
      const input = {
        patient_id: patientId,
        appointment_id: null,
        treatment_template_id: null,
        reason: draft.reason.trim(),
        notes: draft.notes.trim() || null,
        channel: draft.channel,
        due_at: dueForCreate(draft.due),
        assigned_to_staff_id: draft.assignee || null,
      };
      try {
        // The signed-in person gets their roster row the first time work is assigned to them.
        if (draft.assignee === SELF_WITHOUT_ROW && self) {
          // Unread, the roster is not taken for one without the person's row:
          // the failure is said and no second row is made.
          const fresh = (await invokeCommand<StaffMember[] | null>('get_staff_members')) ?? NO_STAFF;
          let row = ownRosterRow(fresh, self);
          if (!row) {
            row = await invokeCommand<StaffMember>('create_staff_member', { input: rosterRowForSelf(self) });
          }
          input.assigned_to_staff_id = row.id;
          const rowId = row.id;
          setDraft((d) => (d.assignee === SELF_WITHOUT_ROW ? { ...d, assignee: rowId } : d));
          await staffRead.reload();
        }
        await invokeCommand<PatientFollowup>('create_patient_followup', { input });
        setDraft(EMPTY_NEW);
        setCreating(false);
        onChanged();
        toast.success(t('patients.followupScheduled'));
      } catch (error) {
        toast.error(t('patients.followupCreateFailed'), errorText(error));
      }
    });

  const complete = (id: string, outcomeText: string) =>
    run(async () => {
      const outcome = outcomeText.trim() || null;
      try {
        const completed = await invokeCommand<boolean>('complete_patient_followup', {
          followupId: id,
          input: { completed_by_staff_id: null, outcome },
        });
        if (completed === true) {
          toast.success(t('patients.followupMarkedComplete'));
        } else {
          toast.success(t('patients.followupAlreadyCompleted'));
        }
        setCompleting(null);
        onChanged();
      } catch (error) {
        toast.error(t('patients.followupCompleteFailed'), errorText(error));
      }
    });

  const saveEdit = () => {
    if (!editing) return;
    if (!editing.current.reason.trim()) {
      toast.error(t('common.error'), t('patients.followupNeedsReason'));
      return;
    }
    const { id } = editing;
    const input = followupEditInput(editing.baseline, editing.current);
    void run(async () => {
      try {
        await invokeCommand('update_patient_followup', { followupId: id, input });
        setEditing(null);
        onChanged();
        toast.success(t('patients.followupUpdated'));
      } catch (error) {
        toast.error(t('common.error'), errorText(error));
      }
    });
  };

  const askCancel = (followup: PatientFollowup) =>
    confirm({
      title: t('patients.followupCancel'),
      message: fillPlaceholders(t('patients.followupCancelConfirm'), { reason: followup.reason }),
      variant: 'danger',
      confirmText: t('patients.followupCancel'),
      cancelText: t('common.cancel'),
      onConfirm: () =>
        run(async () => {
          try {
            await invokeCommand('delete_patient_followup', { followupId: followup.id });
            onChanged();
            toast.success(t('patients.followupCancelled'));
          } catch (error) {
            toast.error(t('common.error'), errorText(error));
          }
        }),
    });

  const channelOptions = FOLLOWUP_CHANNELS.map((c) => (
    <option key={c.value} value={c.value}>
      {t(c.key)}
    </option>
  ));

  return (
    <div className="space-y-6">
      <div className="flex items-center justify-between">
        <h2 className="text-lg font-semibold">{t('patients.followups')}</h2>
        <button
          type="button"
          className={creating ? 'btn-secondary' : 'btn-primary'}
          aria-expanded={creating}
          disabled={creating && busy}
          onClick={() => setCreating((c) => !c)}
        >
          {creating ? t('common.cancel') : t('patients.newFollowup')}
        </button>
      </div>

      {creating && (
        <form
          className="card grid grid-cols-1 gap-4 p-4 sm:grid-cols-2"
          aria-label={t('patients.newFollowup')}
          onSubmit={(e) => {
            e.preventDefault();
            if (!busy && draft.reason.trim() && draft.due) void create();
          }}
        >
          <div className="sm:col-span-2">
            <label htmlFor={`${ids}-reason`} className="label">
              {t('patients.followupReason')}
              <span aria-hidden="true"> *</span>
            </label>
            <input
              id={`${ids}-reason`}
              className="input"
              aria-required="true"
              value={draft.reason}
              placeholder={t('patients.followupReasonPlaceholder')}
              onChange={(e) => setDraft({ ...draft, reason: e.target.value })}
            />
          </div>
          <div>
            <label htmlFor={`${ids}-due`} className="label">
              {t('patients.followupDue')}
              <span aria-hidden="true"> *</span>
            </label>
            <input
              id={`${ids}-due`}
              type="datetime-local"
              className="input"
              aria-required="true"
              value={draft.due}
              onChange={(e) => setDraft({ ...draft, due: e.target.value })}
            />
          </div>
          <div>
            <label htmlFor={`${ids}-channel`} className="label">
              {t('patients.followupChannel')}
            </label>
            <select id={`${ids}-channel`} className="input" value={draft.channel} onChange={(e) => setDraft({ ...draft, channel: e.target.value })}>
              {channelOptions}
            </select>
          </div>
          <div>
            <label htmlFor={`${ids}-assignee`} className="label">
              {t('patients.followupAssignee')}
            </label>
            <select id={`${ids}-assignee`} className="input" value={draft.assignee} onChange={(e) => setDraft({ ...draft, assignee: e.target.value })}>
              <option value="">{t('patients.followupUnassigned')}</option>
              {choices.map((choice) => (
                <option key={choice.id} value={choice.id}>
                  {choice.role ? `${choice.name} (${positionLabel(t, choice.role)})` : choice.name}
                </option>
              ))}
            </select>
          </div>
          <div className="sm:col-span-2">
            <label htmlFor={`${ids}-notes`} className="label">
              {t('patients.followupNotes')}
            </label>
            <textarea id={`${ids}-notes`} rows={2} className="input" value={draft.notes} onChange={(e) => setDraft({ ...draft, notes: e.target.value })} />
          </div>
          <div className="sm:col-span-2 flex justify-end">
            <button type="submit" className="btn-primary" disabled={busy || !draft.reason.trim() || !draft.due}>
              {busy ? t('common.saving') : t('common.save')}
            </button>
          </div>
        </form>
      )}

      <section aria-labelledby={`${ids}-open`} className="space-y-3">
        <h3 id={`${ids}-open`} className="font-semibold">
          {fillPlaceholders(t('patients.followupOpen'), { n: open.length })}
        </h3>
        {open.length === 0 && <p className="text-sm text-gray-500">{t('patients.followupNoOpen')}</p>}
        <ul className="space-y-3">
          {openShown.items.map((followup) => {
            const assignee = memberName(followup.assigned_to_staff_id);
            const isEditing = editing?.id === followup.id;
            const isCompleting = completing?.id === followup.id;
            return (
              <li key={followup.id} className="card space-y-2 p-4">
                {isEditing ? (
                  <form
                    className="grid grid-cols-1 gap-3 sm:grid-cols-2"
                    onSubmit={(e) => {
                      e.preventDefault();
                      saveEdit();
                    }}
                  >
                    <div className="sm:col-span-2">
                      <label htmlFor={`${ids}-edit-reason`} className="label">
                        {t('patients.followupReason')}
                      </label>
                      <input
                        id={`${ids}-edit-reason`}
                        className="input"
                        value={editing.current.reason}
                        onChange={(e) => setEditing({ ...editing, current: { ...editing.current, reason: e.target.value } })}
                      />
                    </div>
                    <div>
                      <label htmlFor={`${ids}-edit-due`} className="label">
                        {t('patients.followupDue')}
                      </label>
                      <input
                        id={`${ids}-edit-due`}
                        type="datetime-local"
                        className="input"
                        value={editing.current.due}
                        onChange={(e) => setEditing({ ...editing, current: { ...editing.current, due: e.target.value } })}
                      />
                    </div>
                    <div>
                      <label htmlFor={`${ids}-edit-channel`} className="label">
                        {t('patients.followupChannel')}
                      </label>
                      <select
                        id={`${ids}-edit-channel`}
                        className="input"
                        value={editing.current.channel}
                        onChange={(e) => setEditing({ ...editing, current: { ...editing.current, channel: e.target.value } })}
                      >
                        {channelOptions}
                        {!FOLLOWUP_CHANNELS.some((c) => c.value === editing.current.channel) && (
                          <option value={editing.current.channel}>{editing.current.channel}</option>
                        )}
                      </select>
                    </div>
                    <div className="sm:col-span-2">
                      <label htmlFor={`${ids}-edit-notes`} className="label">
                        {t('patients.followupNotes')}
                      </label>
                      <textarea
                        id={`${ids}-edit-notes`}
                        rows={2}
                        className="input"
                        value={editing.current.notes}
                        onChange={(e) => setEditing({ ...editing, current: { ...editing.current, notes: e.target.value } })}
                      />
                    </div>
                    <div className="flex justify-end gap-2 sm:col-span-2">
                      <button type="button" className="btn-secondary" disabled={busy} onClick={() => setEditing(null)}>
                        {t('common.cancel')}
                      </button>
                      <button type="submit" className="btn-primary" disabled={busy}>
                        {busy ? t('common.saving') : t('common.save')}
                      </button>
                    </div>
                  </form>
                ) : (
                  <>
                    <p className="font-medium">{followup.reason}</p>
                    <p className="text-sm text-gray-600 dark:text-gray-400">
                      {t('patients.followupDue')}: {formatDue(followup.due_at, language)} · {channelLabel(t, followup.channel)}
                      {assignee && ` · ${t('patients.followupAssignee')}: ${assignee}`}
                    </p>
                    {followup.notes && <p className="text-sm italic text-gray-600 dark:text-gray-400">{followup.notes}</p>}
                    {isCompleting ? (
                      <div className="space-y-2">
                        <label htmlFor={`${ids}-outcome`} className="sr-only">
                          {t('patients.followupOutcome')}
                        </label>
                        <textarea
                          id={`${ids}-outcome`}
                          rows={2}
                          className="input"
                          autoFocus
                          placeholder={t('patients.followupOutcomePlaceholder')}
                          value={completing.outcome}
                          onChange={(e) => setCompleting({ ...completing, outcome: e.target.value })}
                        />
                        <div className="flex justify-end gap-2">
                          <button type="button" className="btn-secondary" disabled={busy} onClick={() => setCompleting(null)}>
                            {t('common.cancel')}
                          </button>
                          <button type="button" className="btn-primary" disabled={busy} onClick={() => void complete(followup.id, completing.outcome)}>
                            {t('patients.followupConfirmComplete')}
                          </button>
                        </div>
                      </div>
                    ) : (
                      <div className="flex flex-wrap gap-2">
                        <button type="button" className="btn-outline px-3 py-1" disabled={busy} onClick={() => setCompleting({ id: followup.id, outcome: '' })}>
                          {t('patients.followupMarkComplete')}
                        </button>
                        <button
                          type="button"
                          className="btn-outline px-3 py-1"
                          disabled={busy}
                          onClick={() => {
                            const baseline: FollowupEdit = {
                              reason: followup.reason,
                              due: dueToLocalInput(followup.due_at),
                              channel: followup.channel,
                              notes: followup.notes ?? '',
                              assigned_to_staff_id: followup.assigned_to_staff_id ?? '',
                            };
                            setEditing({ id: followup.id, baseline, current: { ...baseline } });
                          }}
                        >
                          {t('common.edit')}
                        </button>
                        <button type="button" className="btn-outline px-3 py-1 text-red-600 dark:text-red-400" disabled={busy} onClick={() => askCancel(followup)}>
                          {t('patients.followupCancel')}
                        </button>
                      </div>
                    )}
                  </>
                )}
              </li>
            );
          })}
        </ul>
        <Pager page={openShown.page} pageCount={openShown.pageCount} onPageChange={setOpenPage} label={t('patients.followupOpenPages')} />
      </section>

      {done.length > 0 && (
        <section aria-labelledby={`${ids}-done`} className="space-y-3">
          <h3 id={`${ids}-done`} className="font-semibold">
            {fillPlaceholders(t('patients.followupCompleted'), { n: done.length })}
          </h3>
          <ul className="space-y-3">
            {doneShown.items.map((followup) => (
              <li key={followup.id} className="card space-y-1 p-4">
                <p className="font-medium">{followup.reason}</p>
                <p className="text-sm text-gray-600 dark:text-gray-400">
                  {t('patients.followupCompletedOn')}: {followup.completed_at ? formatListDate(followup.completed_at, language) : '-'}
                </p>
                {followup.outcome && <p className="text-sm italic text-gray-600 dark:text-gray-400">{followup.outcome}</p>}
              </li>
            ))}
          </ul>
          <Pager page={doneShown.page} pageCount={doneShown.pageCount} onPageChange={setDonePage} label={t('patients.followupCompletedPages')} />
        </section>
      )}
    </div>
  );
}
