// Texts of the clinical audit trail in the Settings page's Logs tab. The
// record type and action labels come from the one table that names them.
import { englishAuditLabels } from '../../lib/auditLabels';

export default {
  'audit.title': 'Clinical audit trail',
  'audit.actorCaveat':
    '"By" names the member who was signed in on the computer that made the change, as that computer recorded it. Changes made by Talvenora itself, such as syncing, show as Automatic.',
  'audit.utcNote': 'Times are recorded and shown in UTC.',
  'audit.summary': 'Audit summary',
  'audit.entries': 'Audit entries',
  'audit.summaryFailed': 'The summary could not be loaded.',
  'audit.totalEntries': 'Entries recorded',
  'audit.todayEntries': 'Recorded today',
  'audit.chipHint': 'Select an action or a record type to filter the list below.',
  'audit.topActions': 'Most frequent actions',
  'audit.topEntities': 'Record types changed most',
  'audit.noEntries': 'No entries.',
  'audit.filterEntity': 'Record type',
  'audit.filterAction': 'Action',
  'audit.from': 'From',
  'audit.to': 'To',
  'audit.col.when': 'When',
  'audit.col.action': 'Action',
  'audit.col.entity': 'Record type',
  'audit.col.by': 'By',
  'audit.col.history': 'Record history',
  'audit.history': 'History',
  'audit.historyForRecord': 'History for {type} {id}',
  'audit.historyFailed': 'This record history could not be loaded.',
  'audit.historyEmpty': 'No entries for this record.',
  'audit.historyCount': '{n} entries',
  'audit.historyCountOne': '{n} entry',
  'audit.automatic': 'Automatic',
  'audit.pagination': 'Audit trail pages',
  'audit.page': 'Page {n}',
  ...englishAuditLabels(),
} as Record<string, string>;
