/** @type {import('tailwindcss').Config} */
const channel = (name) => `rgb(var(--color-${name}) / <alpha-value>)`;

export default {
  content: ['./index.html', './src/**/*.{ts,tsx}'],
  darkMode: 'class',
  theme: {
    extend: {
      colors: {
        primary: {
          50: channel('primary-50'),
          100: channel('primary-100'),
          200: channel('primary-200'),
          300: channel('primary-300'),
          400: channel('primary-400'),
          500: channel('primary-500'),
          600: channel('primary-600'),
          700: channel('primary-700'),
          800: channel('primary-800'),
          900: channel('primary-900'),
          fg: channel('primary-fg'),
        },
        'secondary-fg': channel('secondary-fg'),
        'accent-fg': channel('accent-fg'),
      },
      keyframes: {
        'fade-in': { from: { opacity: '0' }, to: { opacity: '1' } },
        'slide-in': { from: { transform: 'translateY(0.5rem)', opacity: '0' }, to: { transform: 'translateY(0)', opacity: '1' } },
      },
      animation: {
        'fade-in': 'fade-in 150ms ease-out',
        'slide-in': 'slide-in 200ms ease-out',
        'spin-slow': 'spin 3s linear infinite',
      },
    },
  },
  plugins: [],
};
