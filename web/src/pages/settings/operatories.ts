// The practice's operatories (chairs and rooms), kept on the Dental tab of the
// settings.

import { invokeCommand } from '../../lib/commands';

export type Operatory = { id: string; name: string; sort_order: number; is_active?: number | boolean };
export const listOperatories = () => invokeCommand<Operatory[]>('list_operatories');
export const upsertOperatory = (input: Record<string, unknown>) => invokeCommand<Operatory>('upsert_operatory', { input });
export const deleteOperatory = (id: string) => invokeCommand<null>('delete_operatory', { id });
