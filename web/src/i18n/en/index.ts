import shell from './shell';
import labels from './labels';
import patients from './patients';
import search from './search';
import settings from './settings';
import devices from './devices';
import organization from './organization';
import session from './session';
import setup from './setup';
import recovery from './recovery';
import records from './records';
import inventory from './inventory';
import dental from './dental';
import billing from './billing';
import appointments from './appointments';
import purchasing from './purchasing';
import services from './services';
import templates from './templates';
import lots from './lots';
import documents from './documents';
import encryption from './encryption';
import reports from './reports';
import invoice from './invoice';
import dashboard from './dashboard';
import visits from './visits';
import dentalLabImaging from './dentalLabImaging';
import completion from './completion';
import updates from './updates';
import calendar from './calendar';
import notifications from './notifications';
import chat from './chat';
import backup from './backup';
import audit from './audit';

/** The English dictionary: the reference key set and the fallback texts. */
export const en: Readonly<Record<string, string>> = {
  ...shell,
  ...labels,
  ...patients,
  ...search,
  ...settings,
  ...devices,
  ...organization,
  ...session,
  ...setup,
  ...recovery,
  ...records,
  ...inventory,
  ...dental,
  ...billing,
  ...appointments,
  ...purchasing,
  ...services,
  ...templates,
  ...lots,
  ...documents,
  ...encryption,
  ...reports,
  ...invoice,
  ...dashboard,
  ...visits,
  ...dentalLabImaging,
  ...completion,
  ...updates,
  ...calendar,
  ...notifications,
  ...chat,
  ...backup,
  ...audit,
};
