const SIZES = { sm: 'h-4 w-4 border-2', md: 'h-8 w-8 border-2', lg: 'h-12 w-12 border-4' } as const;

export function Spinner({ size = 'md', className = '' }: { size?: keyof typeof SIZES; className?: string }) {
  return (
    <span
      aria-hidden="true"
      className={`inline-block animate-spin rounded-full border-primary-600 border-t-transparent ${SIZES[size]} ${className}`}
    />
  );
}
