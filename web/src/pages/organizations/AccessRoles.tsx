import { useCallback, useId, useRef, useState } from 'react';
import { AlertTriangle, Plus } from 'lucide-react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { useToast } from '../../components/Toast';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { invokeCommand } from '../../lib/commands';
import { POSITIONS, positionLabel } from './roster';
import {
  OFFERED_PERMISSIONS,
  createRoleInput,
  formForRole,
  hasAllPermissions,
  permissionLabel,
  roleDescription,
  roleDisplayName,
  togglePermission,
  updateRoleInput,
  type Role,
  type RoleForm,
} from './roles';
import { Dialog } from '../../components/dialogs/Dialog';
import { errorText } from '../../lib/errorText';
import { useRead } from '../../lib/useRead';

function RoleEditor({ role, onClose, onSaved }: { role: Role | null; onClose: () => void; onSaved: () => void }) {
  const { t } = useLanguage();
  const toast = useToast();
  const [form, setForm] = useState<RoleForm>(() => formForRole(role));
  const [saving, setSaving] = useState(false);
  const nameRef = useRef<HTMLInputElement>(null);
  const ids = { name: useId(), hint: useId(), color: useId(), hex: useId(), description: useId(), list: useId() };
  const system = role?.is_system === true;

  const save = async () => {
    if (saving) return;
    if (form.name.trim() === '') {
      toast.error(t('common.error'), t('settings.roleNameRequired'));
      return;
    }
    setSaving(true);
    try {
      if (role) {
        await invokeCommand('update_role', { id: role.id, input: updateRoleInput(role, form) });
        toast.success(t('settings.roleUpdated'));
      } else {
        await invokeCommand('create_role', { input: createRoleInput(form) });
        toast.success(t('settings.roleCreated'));
      }
      onSaved();
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
      setSaving(false);
    }
  };

  return (
    <Dialog
      title={role ? t('settings.editRole') : t('settings.createRole')}
      onClose={onClose}
      wide
      initialFocus={system ? undefined : nameRef}
      footer={
        <>
          <button type="button" className="btn-secondary" onClick={onClose}>
            {t('common.cancel')}
          </button>
          <button type="button" className="btn-primary" disabled={saving || form.name.trim() === ''} onClick={() => void save()}>
            {saving ? t('common.saving') : t('common.save')}
          </button>
        </>
      }
    >
      <form
        className="space-y-4"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        {system && (
          <p role="note" className="flex items-start gap-2 rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100">
            <AlertTriangle aria-hidden="true" className="mt-0.5 h-4 w-4 shrink-0" />
            {t('settings.systemRoleWarning')}
          </p>
        )}
        <div>
          <label htmlFor={ids.name} className="label">
            {t('settings.roleName')} *
          </label>
          <input
            ref={nameRef}
            id={ids.name}
            className="input"
            required
            list={ids.list}
            value={form.name}
            disabled={system}
            aria-describedby={ids.hint}
            onChange={(e) => setForm({ ...form, name: e.target.value })}
          />
          <datalist id={ids.list}>
            {POSITIONS.map((p) => (
              <option key={p} value={p}>
                {positionLabel(t, p)}
              </option>
            ))}
          </datalist>
          <p id={ids.hint} className="mt-1 text-xs text-gray-500 dark:text-gray-400">
            {t('settings.roleNameHint')}
          </p>
        </div>
        <div>
          <label htmlFor={ids.color} className="label">
            {t('settings.roleColor')}
          </label>
          <div className="flex items-center gap-2">
            <input
              id={ids.color}
              type="color"
              className="h-9 w-12 cursor-pointer rounded border border-gray-300 dark:border-gray-600"
              value={/^#[0-9a-fA-F]{6}$/.test(form.color) ? form.color : '#6B7280'}
              onChange={(e) => setForm({ ...form, color: e.target.value })}
            />
            <input
              id={ids.hex}
              aria-label={t('settings.roleColorHex')}
              className="input max-w-[8rem] font-mono"
              value={form.color}
              onChange={(e) => setForm({ ...form, color: e.target.value })}
            />
          </div>
        </div>
        <div>
          <label htmlFor={ids.description} className="label">
            {t('settings.roleDescription')}
          </label>
          <textarea
            id={ids.description}
            rows={2}
            className="input"
            value={form.description}
            onChange={(e) => setForm({ ...form, description: e.target.value })}
          />
        </div>
        {!system && (
          <fieldset>
            <legend className="label">{t('settings.rolePermissions')}</legend>
            <div className="grid gap-2 sm:grid-cols-2">
              {OFFERED_PERMISSIONS.map((p) => (
                <label key={p} className="flex items-start gap-2 text-sm">
                  <input
                    type="checkbox"
                    className="mt-0.5"
                    checked={form.permissions.includes(p)}
                    onChange={() => setForm({ ...form, permissions: togglePermission(form.permissions, p) })}
                  />
                  {permissionLabel(t, p)}
                </label>
              ))}
            </div>
          </fieldset>
        )}
      </form>
    </Dialog>
  );
}

/** The access roles of the practice: list, create, edit and delete. */
export function AccessRoles() {
  const { t } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirmDialog();
  const [roles, setRoles] = useState<Role[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [failed, setFailed] = useState(false);
  const [editing, setEditing] = useState<{ role: Role | null } | null>(null);
  const headingId = useId();

  const load = useCallback(async () => {
    try {
      const list = await invokeCommand<Role[]>('get_all_roles');
      setRoles(Array.isArray(list) ? list : []);
      setFailed(false);
    } catch {
      setRoles([]);
      setFailed(true);
    } finally {
      setLoaded(true);
    }
  }, []);

  useRead(load);

  const remove = (role: Role) => {
    const name = roleDisplayName(t, role.name);
    confirm({
      title: t('settings.deleteRole'),
      message: fillPlaceholders(t('settings.deleteRoleConfirm'), { name }),
      variant: 'danger',
      confirmText: t('common.delete'),
      onConfirm: async () => {
        try {
          await invokeCommand('delete_role', { id: role.id });
          toast.success(t('settings.roleDeleted'));
          await load();
        } catch (error) {
          toast.error(t('common.error'), errorText(error));
        }
      },
    });
  };

  return (
    <section aria-labelledby={headingId} className="card p-5">
      <div className="flex flex-wrap items-start justify-between gap-3">
        <div className="max-w-2xl">
          <h2 id={headingId} className="text-lg font-semibold text-gray-900 dark:text-gray-100">
            {t('settings.rolesManagement')}
          </h2>
          <p className="mt-1 text-sm text-gray-600 dark:text-gray-400">{t('settings.rolesDesc')}</p>
        </div>
        <button type="button" className="btn-primary" onClick={() => setEditing({ role: null })}>
          <Plus aria-hidden="true" className="h-4 w-4" />
          {t('settings.createRole')}
        </button>
      </div>
      {failed && (
        <div className="mt-4">
          <LoadFailedNotice onRetry={() => void load()} />
        </div>
      )}
      {loaded && !failed && roles.length === 0 && <p className="mt-4 text-sm text-gray-600 dark:text-gray-400">{t('settings.noRoles')}</p>}
      {roles.length > 0 && (
        <ul className="mt-4 divide-y divide-gray-100 dark:divide-gray-800">
          {roles.map((role) => {
            const name = roleDisplayName(t, role.name);
            return (
              <li key={role.id} className="flex flex-wrap items-center gap-3 py-3">
                <span aria-hidden="true" className="h-3 w-3 shrink-0 rounded-full" style={{ backgroundColor: role.color }} />
                <div className="min-w-0 flex-1">
                  <p className="flex items-center gap-2 font-medium text-gray-900 dark:text-gray-100">
                    {name}
                    {role.is_system && (
                      <span className="rounded bg-gray-100 px-2 py-0.5 text-xs font-medium text-gray-700 dark:bg-gray-800 dark:text-gray-300">
                        {t('settings.systemRole')}
                      </span>
                    )}
                  </p>
                  <p className="text-sm text-gray-600 dark:text-gray-400">{roleDescription(t, role) || '-'}</p>
                </div>
                <span className="text-sm text-gray-700 dark:text-gray-300">
                  {hasAllPermissions(role) ? t('settings.allPermissions') : `${role.permissions.length} ${t('settings.permissionsCount')}`}
                </span>
                <div className="flex gap-2">
                  <button
                    type="button"
                    className="btn-outline px-3 py-1"
                    aria-label={`${t('common.edit')}: ${name}`}
                    onClick={() => setEditing({ role })}
                  >
                    {t('common.edit')}
                  </button>
                  {!role.is_system && (
                    <button
                      type="button"
                      className="btn-outline px-3 py-1 text-red-700 dark:text-red-400"
                      aria-label={`${t('common.delete')}: ${name}`}
                      onClick={() => remove(role)}
                    >
                      {t('common.delete')}
                    </button>
                  )}
                </div>
              </li>
            );
          })}
        </ul>
      )}
      {editing && (
        <RoleEditor
          role={editing.role}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            void load();
          }}
        />
      )}
    </section>
  );
}
