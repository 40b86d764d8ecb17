// Colours of a clinical note's type pill, on the records page and the
// patient's records tab alike.

export const RECORD_TYPE_TONE: Readonly<Record<string, string>> = {
  consultation: 'bg-blue-100 text-blue-800',
  treatment: 'bg-green-100 text-green-800',
  prescription: 'bg-purple-100 text-purple-800',
  lab: 'bg-orange-100 text-orange-800',
  imaging: 'bg-pink-100 text-pink-800',
  notes: 'bg-gray-100 text-gray-700',
};
