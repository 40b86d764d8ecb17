// Colours of the appointment status badges: scheduled blue, confirmed green,
// completed grey, cancelled red, no-show yellow.
export const STATUS_BADGE: Readonly<Record<string, string>> = {
  scheduled: 'bg-blue-100 text-blue-800 dark:bg-blue-900 dark:text-blue-100',
  confirmed: 'bg-green-100 text-green-800 dark:bg-green-900 dark:text-green-100',
  completed: 'bg-gray-200 text-gray-800 dark:bg-gray-700 dark:text-gray-100',
  cancelled: 'bg-red-100 text-red-800 dark:bg-red-900 dark:text-red-100',
  'no-show': 'bg-amber-100 text-amber-800 dark:bg-amber-900 dark:text-amber-100',
};
