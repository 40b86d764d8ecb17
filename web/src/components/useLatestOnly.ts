import { useCallback, useEffect, useRef } from 'react';

/** Guards against out-of-order answers: `begin()` starts a request and
 *  returns a check that stays true only while no later request started and
 *  the component is still mounted. */
export function useLatestOnly(): () => () => boolean {
  const counter = useRef(0);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      counter.current += 1;
    };
  }, []);
  return useCallback(() => {
    counter.current += 1;
    const mine = counter.current;
    return () => mounted.current && mine === counter.current;
  }, []);
}
